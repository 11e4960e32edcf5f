#include "plumfetch/cancel.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "plumfetch/run_state.h"

namespace plumfetch {

namespace {

volatile std::sig_atomic_t cleaning = 0;  // set once the clean-up has begun

}  // namespace

// Only async-signal-safe calls: the handler may interrupt anything, stdio
// and the allocator included, and it never returns to the interrupted code.
void sigquit(int sig) {
    if (cleaning != 0) return;
    cleaning = 1;
    const int fd = run.index_fd;
    if (fd >= 0) close(fd);
    for (int i = 0; i < max_part_files; ++i) {
        if (run.part_in_use[i] != 0) unlink(run.partnames[i]);
    }
    unlink(run.indexfilename);
    if (run.settings.F_verbose != 0) {
        static const char message[] = "\nCancelled....\n";
        (void)!write(STDERR_FILENO, message, sizeof message - 1);
    }
    // SIGQUIT's default action would drop a core file into the data folder.
    if (sig == SIGQUIT) _exit(128 + SIGQUIT);
    // End by the same signal, so that a calling shell or script sees it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = sigquit;
    // The three signals hold each other back while the clean-up runs.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGQUIT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sa.sa_flags = 0;
    for (int sig : {SIGQUIT, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
}

}  // namespace plumfetch
