#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class ScriptedServer;

constexpr std::size_t kBlock = 16384;  // the tool reads a response in blocks of this size

struct ToolResult {
    int exit_code = -1;    // WEXITSTATUS, or -1 when ended by a signal
    int term_signal = 0;   // WTERMSIG, or 0
    std::string out, err;  // everything written to stdout / stderr
};

struct ToolOptions {
    std::string archive;     // value for PLUMFETCH_ARCHIVE ("127.0.0.1:PORT", "https://..."); empty: leave unset
    std::string cwd;         // working directory of the tool
    bool no_argv0 = false;   // exec with an empty argument vector (argc 0)
    std::string argv0 = "plumfetch";
    int timeout_ms = 30000;  // SIGKILL and ADD_FAILURE after this
    long fsize_limit = -1;   // RLIMIT_FSIZE in bytes, SIGXFSZ ignored (writes past it fail with EFBIG); -1: unchanged
    std::vector<int> ignored_signals;  // dispositions the tool inherits as "ignore" (all others default)
    std::vector<std::string> env;      // more "NAME=value" entries for the tool's environment
    // In a network namespace of its own, with no interface up: a name lookup
    // fails at once, without asking any resolver. See offline_allowed().
    bool offline = false;
    int pty_columns = 80;  // width of the pseudo-terminal, for ToolProcess on_pty
};

// Whether a child may get a network namespace of its own (it takes
// CAP_SYS_ADMIN, as root has); tests that run the tool offline skip without it.
bool offline_allowed();

// Options that run the tool in `cwd` against the server at `archive`.
ToolOptions options_for(const std::string& archive, const std::string& cwd);

// Runs the test copy of the tool to its end. Its environment holds only PATH,
// HOME, TMPDIR, PLUMFETCH_ARCHIVE and opt.env; stdin is /dev/null.
ToolResult run_tool(const std::vector<std::string>& args, const ToolOptions& opt);

// Runs the tool to its end in `cwd` against `server` with `args` (the magic,
// options, patterns); `opt` gives the rest, its archive (server.archive())
// and cwd replaced.
ToolResult fetch_set(const std::string& cwd, const ScriptedServer& server,
                     const std::vector<std::string>& args, ToolOptions opt = {});

// Starts the tool without waiting, for tests that signal it or watch it work.
class ToolProcess {
 public:
    // on_pty: stdin, stdout and stderr all on the slave side of a fresh
    // pseudo-terminal; out then holds all terminal output and err stays empty.
    // Output post-processing is off on that terminal, so out holds the bytes
    // exactly as the tool wrote them ("\n" is not turned into "\r\n").
    ToolProcess(const std::vector<std::string>& args, const ToolOptions& opt, bool on_pty = false);
    ~ToolProcess();  // kills and reaps if still running
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const;
    void signal(int sig);
    // Resizes the pseudo-terminal (on_pty), as a window being resized would.
    void set_columns(int columns);
    // Types `keys` on the pseudo-terminal (on_pty): "\x03" is Ctrl-C, which
    // the terminal turns into SIGINT for the tool.
    void type(const std::string& keys);
    // Collects output until the tool has ended and closed its output.
    ToolResult wait(int timeout_ms = 30000);
    // What has arrived on stdout (or the terminal) until now; does not block.
    std::string output_so_far();
    // What has arrived on stderr until now (empty on_pty); does not block.
    std::string errors_so_far();

 private:
    // Moves whatever the tool has written into out_/err_, waiting at most
    // wait_ms for something to arrive.
    void pump(int wait_ms);

    std::string what_;  // for failure messages
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool on_pty_ = false;
    int out_fd_ = -1;  // stdout pipe, or the terminal's master side
    int err_fd_ = -1;
    ToolResult result_;
};

// Polls cond every few milliseconds until it holds or timeout_ms has passed;
// returns its last value. For waiting on events (a file appearing) instead of
// bare sleeps.
bool wait_until(const std::function<bool()>& cond, int timeout_ms);

}  // namespace testsupport
