#include "plumfetch/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fetch/die.h"
#include "fetch/fetch.h"
#include "plumfetch/archive_host.h"
#include "plumfetch/cancel.h"
#include "plumfetch/cmdline.h"
#include "plumfetch/run_state.h"
#include "plumfetch/walk.h"

namespace plumfetch {

int run_main(int argc, char** argv) {
    // A request sent to a server that has already closed must fail with
    // EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);

    parse_args(argc, argv);
    if (run.magic == nullptr || std::strlen(run.magic) != 6) usage();
    if (run.F_verbose >= 3) {
        std::fputs("Checking ", stderr);
        for (int i = 0; i < run.checks; ++i) std::fprintf(stderr, "%s ", run.checklist[i]);
        std::fputs("\n", stderr);
    }
    if (!valid_magic(run.magic)) usage();
    install_handlers();

    // Every URL of the run begins with this prefix.
    const std::string prefix = std::string("http://") + archive_host() + "/" + run.magic + "/";
    char url[name_buffer_size];
    if (prefix.size() + std::strlen(run.indexfilename) >= sizeof url) {
        std::fputs("archive address too long\n", stderr);
        return fetch::exit_usage;
    }
    std::snprintf(url, sizeof url, "%s%s", prefix.c_str(), run.indexfilename);

    std::string host;
    std::uint16_t port = 0;
    const char* path = nullptr;
    fetch::parseurl(url, host, port, path);
    if (run.F_verbose >= 3) {
        std::fprintf(stderr, "Connecting to %s:%u to get %s\n", host.c_str(), unsigned{port}, path);
    }
    run.result = fetch::download(path, host.c_str(), port, run.indexfilename);
    if (run.result != 0) {
        unlink(run.indexfilename);
        return run.result;
    }
    walk(prefix.c_str());
    unlink(run.indexfilename);
    return run.result;
}

}  // namespace plumfetch
