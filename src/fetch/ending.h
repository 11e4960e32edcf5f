#pragma once

// The process's exit statuses, and what a run-ending failure hands back to
// the driver, which alone ends the process.

#include <string>

namespace fetch {

/// Exit statuses of the process.
enum ExitStatus : int {
    exit_ok = 0,          // every transfer got "200" (or no status line to check)
    exit_usage = 1,       // bad command line, or the index cannot be read
    exit_local_file = 2,  // a local file cannot be opened or written
    exit_network = 3,     // lookup, socket, connect, read failure or truncated body
    exit_not_ok = 4,      // a response carried a status other than "200"
};

/// What a fatal end was about, where the driver can say what to do. A
/// certificate that failed is told apart by what can be done about it: its
/// issuer is not trusted (a CA to name), it is for another name or address
/// (a URL to change), or something else.
enum class Cause {
    other,
    lookup,
    certificate,
    certificate_issuer,
    certificate_name,
    certificate_address,
    proxy,      // the proxy refused or could not be used
    in_a_row,   // files failed one after another, none answered between
};

/// A fatal end: its status, the message printed for it (without its line
/// feed), and what it was about.
struct Ending {
    int status = 0;
    std::string message;
    Cause cause = Cause::other;
    int err = 0;              // the errno of a perror form, if any
    bool rerun_helps = true;  // the same command run again may fare better
    int signal = 0;           // a signal asked the run to end: it, and nothing above counts
};

/// What finish_first returns when the run has ended: the engine's ending()
/// says how.
constexpr int run_ends = -1;

}  // namespace fetch
