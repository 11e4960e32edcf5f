#pragma once

// A run that a signal asks to end. The handler only asks; the loop, which
// knows every transfer, puts each part file's record in order and hands the
// end back to the driver, which ends the process. A blocking call that the
// loop cannot watch (a name lookup) says so while it lasts, and a signal then
// has to end the run in the handler itself.

namespace fetch {

/// Makes the pipe that wakes the loop; once, before any handler may ask.
void arm_stop();

/// From a signal handler: asks the run to end with `sig` and wakes the
/// loop. False, asking nothing, while an unwatched call is under way: the
/// handler must then end the run itself. Async-signal-safe.
bool ask_stop(int sig);

/// The signal that asked the run to end, or 0.
int stop_asked();

/// What the loop polls to be woken by a request; -1 before arm_stop().
int stop_wake_fd();

/// Marks a blocking call the loop cannot watch, for as long as it lasts. A
/// signal that asked just before it began is the caller's to take up, as
/// any other: stop_asked() says so.
class Unwatched {
 public:
    Unwatched();
    ~Unwatched();
    Unwatched(const Unwatched&) = delete;
    Unwatched& operator=(const Unwatched&) = delete;
};

}  // namespace fetch
