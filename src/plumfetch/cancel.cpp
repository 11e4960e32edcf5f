// A run ended by SIGINT, SIGTERM or SIGQUIT: part files a rerun can
// continue are kept, the rest removed, and the run ends as the signal says.

#include "plumfetch/cancel.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "fetch/fetch.h"
#include "plumfetch/report.h"
#include "plumfetch/run_state.h"

namespace plumfetch {

namespace {

volatile std::sig_atomic_t cleaning = 0;  // set once the clean-up has begun

void say_cancelled() {
    if (run.settings.F_verbose != 0) {
        static const char message[] = "\nCancelled....\n";
        (void)!write(STDERR_FILENO, message, sizeof message - 1);
    }
}

const char* name_of(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "SIGQUIT";
    }
}

int status_of(int sig) { return 128 + sig; }

[[noreturn]] void end_by(int sig) {
    // SIGQUIT's default action would drop a core file into the data folder.
    if (sig == SIGQUIT) _exit(status_of(SIGQUIT));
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
    _exit(status_of(sig));
}

// In the handler, while a call the loop cannot watch blocks: only
// async-signal-safe calls, since it may interrupt anything, stdio and the
// allocator included. A part file with a kept value keeps it: what a record
// says is true at every moment, if not up to date.
[[noreturn]] void clean_up_in_handler(int sig) {
    const int fd = run.index_fd;
    if (fd >= 0) close(fd);
    for (int i = 0; i < max_part_files; ++i) {
        if (run.part_in_use[i] != 0 && !fetch::carries_record(run.partnames[i])) {
            unlink(run.partnames[i]);
        }
    }
    unlink(run.indexfilename);
    say_cancelled();
    end_by(sig);
}

// Why the part file of the turn marked `tag` cannot be continued, as its
// answer showed (no date to vouch for it, too new); null when that is not
// known, or the walk holds no such turn.
const char* why_not_continued(int tag) {
    if (run.engine == nullptr) return nullptr;
    for (std::size_t i = 0; i < run.engine->size(); ++i) {
        const fetch::Turn& t = run.engine->at(i);
        if (t.fetch && t.job.tag == tag) return t.unkept;
    }
    return nullptr;
}

}  // namespace

// In the main flow, once the loop has put every part file's record in
// order: a part file the next run can continue stays, one it could not use
// goes.
void stop_run(int sig) {
    for (int i = 0; i < max_part_files; ++i) {
        if (run.part_in_use[i] == 0) continue;
        bool existed = false;
        const fetch::PartFile part = fetch::part_state(run.partnames[i], existed);
        if (!existed || fetch::resumable(part)) continue;
        // Bytes that could not be kept for a rerun: the user is told why.
        const char* why = why_not_continued(i);
        if (run.settings.F_progress > 0 && why != nullptr && part.have > 0) {
            std::fprintf(stderr, "\n%s cannot be continued: %s; removed.", fetch::shown(run.partnames[i]).c_str(),
                         why);
        }
        unlink(run.partnames[i]);
    }
    if (run.fp != nullptr) {
        run.index_fd = -1;
        std::fclose(run.fp);
        run.fp = nullptr;
    }
    unlink(run.indexfilename);
    std::fflush(stdout);
    say_cancelled();
    report_run({status_of(sig), name_of(sig), {}, true});
    end_by(sig);
}

void sigquit(int sig) {
    if (cleaning != 0) return;
    cleaning = 1;
    if (fetch::ask_stop(sig)) return;
    clean_up_in_handler(sig);
}

void install_handlers() {
    fetch::arm_stop();
    struct sigaction sa {};
    sa.sa_handler = sigquit;
    // The three signals hold each other back while the handler runs.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGQUIT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sa.sa_flags = 0;
    for (int sig : {SIGQUIT, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
}

}  // namespace plumfetch
