#pragma once

namespace fetch {

/// Exit statuses of the process.
enum ExitStatus : int {
    exit_ok = 0,          // every transfer got "200" (or no status line to check)
    exit_usage = 1,       // bad command line, or the index cannot be read
    exit_local_file = 2,  // a local file cannot be opened or written
    exit_network = 3,     // lookup, socket, connect, read failure or truncated body
    exit_not_ok = 4,      // a response carried a status other than "200"
};

/// Ends the process with `status` after flushing standard output, and after
/// the last words set, if any.
[[noreturn]] void die(int status);

/// What the driver says at a fatal end: die() calls `words` once, with the
/// status, before the process ends. Null: nothing.
void set_last_words(void (*words)(int status));

}  // namespace fetch
