#include "plumfetch/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fetch/die.h"
#include "fetch/fetch.h"
#include "plumfetch/account.h"
#include "plumfetch/archive_host.h"
#include "plumfetch/cancel.h"
#include "plumfetch/cmdline.h"
#include "plumfetch/run_state.h"
#include "plumfetch/walk.h"

namespace plumfetch {

namespace {

// Two runs in one folder would share "index.txt" and part files: the second
// waits until the first has ended. The kernel drops a flock when its process
// dies in any way, so no lock outlives a run. Where the file system refuses
// locks the run goes on without one.
void lock_folder() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;  // held until the process ends
    if (errno == EWOULDBLOCK) {
        if (run.settings.F_verbose >= 1) std::fputs("Waiting for another run in this folder...\n", stderr);
        int rc;
        while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc == 0) return;
    }
    close(fd);
}

}  // namespace

int run_main(int argc, char** argv) {
    // A request sent to a server that has already closed must fail with
    // EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);

    parse_args(argc, argv);
    // Standard error stays where it is for the whole run.
    if (isatty(STDERR_FILENO) == 0) run.settings.F_progress = 0;
    if (run.magic == nullptr || std::strlen(run.magic) != 6) usage();
    if (run.settings.F_verbose >= 3) {
        std::fputs("Checking ", stderr);
        for (int i = 0; i < run.checks; ++i) std::fprintf(stderr, "%s ", run.checklist[i]);
        std::fputs("\n", stderr);
    }
    if (!valid_magic(run.magic)) usage();
    // Before the handlers: a run that is stopped while it waits has
    // nothing of its own to remove.
    lock_folder();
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
    if (run.settings.F_verbose >= 3) {
        std::fprintf(stderr, "Connecting to %s:%u to get %s\n", host.c_str(), unsigned{port}, path);
    }
    // A fatal end says on a terminal where it stopped, after what the run did.
    run.account.at = run.indexfilename;
    fetch::set_last_words([](int) { tell_account(true); });
    run.result = fetch::download(run.settings, path, host.c_str(), port, run.indexfilename);
    if (run.result != 0) {
        unlink(run.indexfilename);
        return run.result;
    }
    walk(prefix.c_str(), connections());
    unlink(run.indexfilename);
    tell_account(false);
    return run.result;
}

}  // namespace plumfetch
