/*
 * Runs the tool under test in a forked child, on two pipes or a pseudo-terminal, and turns its
 * output and its end into a ToolResult. The ToolProcess constructor prepares arguments,
 * environment and descriptors, forks, and leaves the read ends non-blocking. From then on pump()
 * moves bytes into result_, whether called by wait() or by the *_so_far() getters, and sets a
 * descriptor to -1 once its stream has ended. wait() pumps until both are -1, then reaps the child
 * and fills in the exit fields.
 */
#include "support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/scripted_server.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, since poll() takes a negative timeout as "wait forever". Fractions are cut off, so
// 0.9 ms left already counts as expired.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void write_str(int fd, const char* s) {
    ssize_t unused = ::write(fd, s, std::strlen(s));
    (void)unused;
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_tool(char* const argv[], char* const envp[], const char* cwd,
                            long fsize_limit, const std::vector<int>& ignored, bool offline) {
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec: a signal blocked in the test process would otherwise stay
    // blocked in the tool.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // exec resets caught signals but keeps ignored ones ignored, so those are put back to default
    // here. This has to come before the next loop, which it would otherwise undo.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // fails harmlessly for KILL/STOP
    for (int sig : ignored) ::signal(sig, SIG_IGN);  // as nohup or a background job would leave them
    // 0 is a real limit, under which the first byte written to a file fails. The limit concerns
    // files, not pipes or terminals, so the tool's output still arrives.
    if (fsize_limit >= 0) {
        // A full disk, as far as the tool can tell: writes past the limit fail
        // with EFBIG instead of killing it (an ignored signal stays ignored
        // across exec).
        const struct rlimit lim {static_cast<rlim_t>(fsize_limit), static_cast<rlim_t>(fsize_limit)};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::signal(SIGXFSZ, SIG_IGN);
    }
    if (offline && ::unshare(CLONE_NEWNET) != 0) {
        // Descriptor 2 is already the pipe or terminal, so the message lands in the captured
        // output and the run ends with exit code 127.
        write_str(2, "test harness: unshare(CLONE_NEWNET) failed\n");
        ::_exit(127);
    }
    // An empty cwd leaves the tool in the test process's own directory.
    if (cwd[0] != '\0' && ::chdir(cwd) != 0) {
        write_str(2, "test harness: chdir failed\n");
        ::_exit(127);
    }
    ::close_range(3, ~0U, 0);
    ::execve(PLUMFETCH_TEST_TOOL, argv, envp);
    write_str(2, "test harness: cannot exec " PLUMFETCH_TEST_TOOL "\n");
    ::_exit(127);
}

// pump() reads until EAGAIN, so a blocking descriptor would hang it once the pending bytes are
// taken.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// A setup step that fails records a test failure and returns with pid_ still -1; wait() then gives
// back the default result and signal() does nothing.
ToolProcess::ToolProcess(const std::vector<std::string>& args, const ToolOptions& opt, bool on_pty)
    : on_pty_(on_pty) {
    what_ = opt.no_argv0 ? std::string("(no argv)") : opt.argv0;
    for (const auto& a : args) what_ += " '" + a + "'";

    // Everything the child needs is built before fork.
    std::vector<std::string> argv_s;
    // Without argv0 the vector is empty only if args is empty too; otherwise args[0] takes the
    // place of the program name.
    if (!opt.no_argv0) argv_s.push_back(opt.argv0);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
        if (const char* v = std::getenv(name)) env_s.push_back(std::string(name) + "=" + v);
    }
    if (!opt.archive.empty()) env_s.push_back("PLUMFETCH_ARCHIVE=" + opt.archive);
    env_s.insert(env_s.end(), opt.env.begin(), opt.env.end());
    std::vector<char*> argv, envp;
    // These pointers go into the strings of argv_s and env_s, so neither vector may change from
    // here until exec.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Both kinds of channel are close-on-exec, so another program started by the test process
    // cannot inherit a write end and delay the end of output.
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int master = -1, slave = -1;
    if (on_pty) {
        struct winsize ws {};
        ws.ws_row = 24;
        ws.ws_col = static_cast<unsigned short>(opt.pty_columns);
        if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        struct termios tio;
        if (::tcgetattr(slave, &tio) == 0) {
            tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            // With echo on, keys sent by type() would come back through the master and mix with
            // the tool's output.
            tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(slave, TCSANOW, &tio);
        }
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    if (pid == 0) {
        // Only a session leader without a controlling terminal can acquire one, hence setsid()
        // before TIOCSCTTY. Owning the terminal is what lets a typed Ctrl-C reach the tool as
        // SIGINT.
        if (on_pty) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
        } else {
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
        }
        exec_tool(argv.data(), envp.data(), opt.cwd.c_str(), opt.fsize_limit, opt.ignored_signals,
                  opt.offline);
    }
    pid_ = pid;
    // The parent must drop its copies of the child's ends: while it held one, the end of output
    // would not show.
    if (on_pty) {
        ::close(slave);
        out_fd_ = master;
    } else {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        set_nonblocking(err_fd_);
    }
    set_nonblocking(out_fd_);
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

pid_t ToolProcess::pid() const { return pid_; }

void ToolProcess::signal(int sig) {
    // Once reaped, the process number may belong to another process, so it must not be signalled
    // any more.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void ToolProcess::type(const std::string& keys) {
    if (!on_pty_ || out_fd_ < 0) return;
    // The master side serves both ways: out_fd_ is read for output and written for input. A
    // partial write counts as a failure too.
    if (::write(out_fd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        ADD_FAILURE() << "typing on the terminal: " << std::strerror(errno);
    }
}

void ToolProcess::set_columns(int columns) {
    if (!on_pty_ || out_fd_ < 0) return;
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    // The kernel sends SIGWINCH to the terminal's foreground process group when the size changes.
    if (::ioctl(out_fd_, TIOCSWINSZ, &ws) != 0) ADD_FAILURE() << "TIOCSWINSZ: " << std::strerror(errno);
}

// Polls once, then empties each ready descriptor. A timeout or an interrupted poll returns with
// nothing added, so callers that need more must call again.
void ToolProcess::pump(int wait_ms) {
    struct pollfd fds[2];
    std::string* sinks[2];
    int* owners[2];
    nfds_t n = 0;
    // Open descriptors are packed to the front: with stdout closed, stderr takes index 0. The
    // owners entry leads back to the member to be set to -1.
    if (out_fd_ >= 0) {
        fds[n] = {out_fd_, POLLIN, 0};
        sinks[n] = &result_.out;
        owners[n++] = &out_fd_;
    }
    if (err_fd_ >= 0) {
        fds[n] = {err_fd_, POLLIN, 0};
        sinks[n] = &result_.err;
        owners[n++] = &err_fd_;
    }
    if (n == 0) return;
    if (::poll(fds, n, wait_ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        // Any event counts, not just POLLIN: a writer that closed with nothing pending may report
        // only POLLHUP, and the read below then finds the end.
        if (fds[i].revents == 0) continue;
        char buf[65536];
        for (;;) {
            ssize_t got = ::read(*owners[i], buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) break;
            // End of output: 0 on a pipe, EIO on a terminal whose slave side
            // has been closed by the tool's exit.
            ::close(*owners[i]);
            *owners[i] = -1;
            break;
        }
    }
}

ToolResult ToolProcess::wait(int timeout_ms) {
    // A repeated call returns the stored result without touching the process again.
    if (pid_ <= 0 || reaped_) return result_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        const int left = ms_left(deadline);
        if (left == 0) {
            timed_out = true;
            ::kill(pid_, SIGKILL);
            break;
        }
        // With 40 ms left this waits at most 40 ms, so a silent tool cannot carry the poll past
        // the deadline.
        pump(std::min(left, 100));
    }
    int status = 0;
    for (;;) {
        // Closed output does not mean the process has ended, so it is checked every 2 ms up to the
        // same deadline. After a kill the call blocks instead.
        pid_t r = ::waitpid(pid_, &status, timed_out ? 0 : WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            // Keeps the destructor from killing and waiting for a child that could not be waited
            // for here; exit_code stays -1.
            reaped_ = true;
            return result_;
        }
        if (ms_left(deadline) == 0) {
            timed_out = true;
            ::kill(pid_, SIGKILL);
            continue;  // now wait blocking for the kill to land
        }
        struct timespec ts {0, 2000000};
        ::nanosleep(&ts, nullptr);
    }
    if (timed_out) {
        // Whatever arrived before the kill helps to see where it hung.
        pump(0);
        ADD_FAILURE() << "tool did not end within " << timeout_ms << " ms: " << what_
                      << "\nstdout so far: " << result_.out << "\nstderr so far: " << result_.err;
    }
    reaped_ = true;
    // An exit with status 3 gives exit_code 3 and term_signal 0; death by SIGINT gives -1 and 2.
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result_;
}

std::string ToolProcess::output_so_far() {
    // Takes in both streams, so stderr bytes read here are kept for errors_so_far(). The returned
    // text starts at the beginning of the run, not at the last call.
    pump(0);
    return result_.out;
}

std::string ToolProcess::errors_so_far() {
    pump(0);
    return result_.err;
}

ToolOptions options_for(const std::string& archive, const std::string& cwd) {
    ToolOptions opt;
    opt.archive = archive;
    opt.cwd = cwd;
    return opt;
}

ToolResult fetch_set(const std::string& cwd, const ScriptedServer& server,
                     const std::vector<std::string>& args, ToolOptions opt) {
    opt.archive = server.archive();
    opt.cwd = cwd;
    return run_tool(args, opt);
}

bool offline_allowed() {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // Tried in a throwaway child, because success would move the caller itself into the new,
    // unconnected namespace.
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ToolResult run_tool(const std::vector<std::string>& args, const ToolOptions& opt) {
    ToolProcess tool(args, opt);
    return tool.wait(opt.timeout_ms);
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        // Checks once more at the deadline, so an event that came after the previous check still
        // counts.
        if (Clock::now() >= deadline) return cond();
        struct timespec ts {0, 5000000};
        ::nanosleep(&ts, nullptr);
    }
}

}  // namespace testsupport
