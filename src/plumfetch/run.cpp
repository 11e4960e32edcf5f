// One run: the environment's settings, the folder's lock, the handlers,
// the index, the walk and the account.

#include "plumfetch/run.h"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "fetch/fetch.h"
#include "plumfetch/account.h"
#include "plumfetch/archive_host.h"
#include "plumfetch/cancel.h"
#include "plumfetch/cmdline.h"
#include "plumfetch/last_words.h"
#include "plumfetch/report.h"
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

struct Archive {
    std::string base;  // what every URL of the run begins with, before the magic
    int connections;   // the most connections open at once
    bool built_in;     // no PLUMFETCH_ARCHIVE named it
    fetch::Proxy proxy;        // what the connections go through
    std::int64_t stall_ns;     // how long a connection may be silent; 0: for ever
};

// Where `path` leads, whether or not a file is there yet: its folder
// resolved, and a symlink with nothing at its end followed to where that
// would be. Empty when its folder cannot be found.
std::string resolved(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string r = real;
            std::free(real);
            return r;
        }
        const std::size_t slash = path.rfind('/');
        char target[PATH_MAX];
        if (const ssize_t n = readlink(path.c_str(), target, sizeof target); n > 0) {
            const std::string to(target, static_cast<std::size_t>(n));
            path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
            continue;
        }
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        char* real = realpath(folder.c_str(), nullptr);
        if (real == nullptr) return {};
        std::string r = real;
        std::free(real);
        if (r.back() != '/') r += '/';
        return r + path.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    return {};
}

// One file, however the two paths spell it: the same file on disk where
// both are there, else the same place once resolved.
bool same_file(const char* a, const char* b) {
    struct stat sa {}, sb {};
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    const std::string ra = resolved(a);
    return !ra.empty() && ra == resolved(b);
}

[[noreturn]] void refuse(const char* name, const char* value, const std::string& why) {
    std::fprintf(stderr, "%s: cannot use \"%s\": %s\n", name, fetch::shown(value).c_str(), why.c_str());
    end_run(fetch::exit_usage);
}

// The proxy the environment names for the archive's scheme, unless its
// host is one that no_proxy exempts. Upper-case HTTP_PROXY is not read: a
// web server's CGI environment sets it from a request's "Proxy:" header.
void choose_proxy(Archive& a) {
    const bool tls = a.base.compare(0, 8, "https://") == 0;
    const char* name = tls ? "https_proxy" : "http_proxy";
    const char* url = std::getenv(name);
    if (tls && (url == nullptr || *url == '\0')) url = std::getenv(name = "HTTPS_PROXY");
    if (url == nullptr || *url == '\0') return;
    if (const std::string why = fetch::read_proxy(url, a.proxy); !why.empty()) {
        refuse(name, fetch::without_password(url).c_str(), why);
    }
    fetch::Origin origin;
    const char* path = nullptr;
    fetch::parseurl(a.base.c_str(), origin, path);
    const char* exempt = std::getenv("no_proxy");
    if (exempt == nullptr) exempt = std::getenv("NO_PROXY");
    if (exempt != nullptr && fetch::proxy_bypassed(exempt, origin.host)) {
        a.proxy = fetch::Proxy{};
        return;
    }
    if (run.settings.F_verbose >= 2) {
        std::fprintf(stderr, "Using proxy %s (%s)\n", fetch::shown(fetch::without_password(url)).c_str(), name);
    }
}

// OpenSSL takes SSL_CERT_FILE as it stands (an empty value too, and not in
// a set-user-ID process) and, when the file cannot be loaded, goes on
// without it: every certificate would then fail as unknown, far from the
// cause. Looked at only where a connection will use it.
void check_cert_file() {
    const char* path = secure_getenv("SSL_CERT_FILE");
    if (path == nullptr) return;
    if (*path == '\0') refuse("SSL_CERT_FILE", path, "it names no file");
    // Not blocked by a FIFO, nor made a controlling terminal.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) refuse("SSL_CERT_FILE", path, std::strerror(errno));
    struct stat st {};
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (folder) refuse("SSL_CERT_FILE", path, "it is a folder (SSL_CERT_DIR names a folder of certificates)");
}

// The archive and the most connections, as built or as the environment
// names them for this run.
Archive choose_archive() {
    Archive a;
    const char* named = std::getenv("PLUMFETCH_ARCHIVE");
    const char* built = archive_host();
    const char* name = named != nullptr ? "PLUMFETCH_ARCHIVE" : "PLUMFETCH_ARCHIVE_HOST (built in)";
    const char* text = named != nullptr ? named : built;
    std::string why;
    if (named == nullptr && std::strstr(built, "://") == nullptr) {
        // "host" or "host:port", taken as it always was.
        a.base = std::string("http://") + built;
    } else {
        why = fetch::normal_base(text, a.base);
    }
    // A base that leaves no room for the index's URL can fetch nothing.
    const std::size_t index_url = a.base.size() + 1 + std::strlen(run.magic) + 1 + std::strlen(run.indexfilename);
    if (why.empty() && index_url >= name_buffer_size) why = "it is too long for the run's URLs";
    if (!why.empty()) refuse(name, text, why);
    a.built_in = named == nullptr;
    a.connections = connections();
    if (const char* n = std::getenv("PLUMFETCH_CONNECTIONS")) {
        const bool digits = *n != '\0' && std::strspn(n, "0123456789") == std::strlen(n) && std::strlen(n) <= 2;
        const int value = digits ? std::atoi(n) : 0;
        if (value < 1 || value > 64) refuse("PLUMFETCH_CONNECTIONS", n, "it must be a whole number from 1 to 64");
        a.connections = value;
    }
    a.stall_ns = std::int64_t{900} * 1'000'000'000;
    if (const char* n = std::getenv("PLUMFETCH_STALL")) {
        const bool digits = *n != '\0' && std::strspn(n, "0123456789") == std::strlen(n) && std::strlen(n) <= 7;
        if (!digits) refuse("PLUMFETCH_STALL", n, "it must be a whole number of seconds from 0 (no limit) to 9999999");
        a.stall_ns = std::int64_t{std::atoi(n)} * 1'000'000'000;
    }
    choose_proxy(a);
    if (a.base.compare(0, 8, "https://") == 0) check_cert_file();
    if (const char* path = std::getenv("PLUMFETCH_REPORT")) {
        // The run would read its own report lines as index lines.
        if (*path != '\0' && same_file(path, run.indexfilename)) {
            refuse("PLUMFETCH_REPORT", path, std::string("it is the run's index file, ") + run.indexfilename);
        }
        if (const std::string cannot = open_report(path); !cannot.empty()) refuse("PLUMFETCH_REPORT", path, cannot);
    }
    return a;
}

}  // namespace

int run_main(int argc, char** argv) {
    // A request sent to a server that has already closed must fail with
    // EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);

    parse_args(argc, argv);
    // Standard error stays where it is for the whole run.
    if (isatty(STDERR_FILENO) == 0) run.settings.F_progress = 0;
    if (run.magic == nullptr || std::strlen(run.magic) != 6) refuse_magic(run.magic);
    if (run.settings.F_verbose >= 3) {
        std::fputs("Checking ", stderr);
        for (int i = 0; i < run.checks; ++i) std::fprintf(stderr, "%s ", run.checklist[i]);
        std::fputs("\n", stderr);
    }
    if (!valid_magic(run.magic)) refuse_magic(run.magic);
    const Archive archive = choose_archive();
    run.built_in_archive = archive.built_in ? archive_host() : nullptr;
    run.settings.proxy = archive.proxy;
    run.settings.stall_ns = archive.stall_ns;
    // Before the handlers: a run that is stopped while it waits has
    // nothing of its own to remove.
    lock_folder();
    install_handlers();

    // Every URL of the run begins with this prefix.
    const std::string prefix = archive.base + "/" + run.magic + "/";
    char url[name_buffer_size];
    std::snprintf(url, sizeof url, "%s%s", prefix.c_str(), run.indexfilename);
    // Emptied only now: a run waiting for the folder leaves its report be.
    begin_report(url);

    fetch::Origin origin;
    const char* path = nullptr;
    fetch::parseurl(url, origin, path);
    if (run.settings.F_verbose >= 3) {
        const bool six = origin.host.find(':') != std::string::npos;
        std::fprintf(stderr, "Connecting to %s%s%s:%u to get %s\n", six ? "[" : "", origin.host.c_str(),
                     six ? "]" : "", unsigned{origin.port}, path);
    }
    // A fatal end says on a terminal where it stopped, after what the run did.
    run.account.at = run.indexfilename;
    run.account.at_url = url;
    arm_last_words();
    std::string index_status;
    fetch::Ending ending;
    run.result = fetch::download(run.settings, path, origin, run.indexfilename, index_status, ending);
    if (run.result == fetch::run_ends) end_run(ending);
    report_index_status(index_status);
    if (run.result == 0) walk(prefix.c_str(), archive.connections);
    // Nothing is under way any more: a signal from now on ends the run in
    // the handler, at once; one that came before is taken up here.
    const fetch::Unwatched at_the_end;
    if (const int sig = fetch::stop_asked(); sig != 0) stop_run(sig);
    unlink(run.indexfilename);
    std::optional<bool> rerun;
    if (run.result != 0 && !run.account.walking) {
        // Nothing was fetched: say why, where someone can act on it.
        rerun = fetch::of_the_moment(index_status);
        tell_account({}, "The index " + fetch::shown(url) + " was answered \"" + fetch::shown(index_status) +
                             (*rerun ? "\": the archive fails for the moment; run the same command again later.\n"
                                     : "\": check the magic and PLUMFETCH_ARCHIVE.\n"));
    } else {
        if (run.result != 0) rerun = rerun_helps(run.account);
        tell_account({});
    }
    report_run({run.result, nullptr, {}, rerun});
    return run.result;
}

}  // namespace plumfetch
