// The stop request a signal handler makes, and the pipe that wakes the loop.

#include "fetch/stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace fetch {

namespace {

volatile std::sig_atomic_t asked = 0;      // the signal, once one has asked
volatile std::sig_atomic_t unwatched = 0;  // blocking calls the loop cannot watch, under way
int wake[2] = {-1, -1};                    // written once by the handler, polled by the loop

}  // namespace

void arm_stop() {
    if (wake[0] < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
}

bool ask_stop(int sig) {
    if (unwatched != 0 || wake[1] < 0) return false;
    asked = sig;
    const char byte = 1;
    (void)!write(wake[1], &byte, 1);
    return true;
}

int stop_asked() { return asked; }

int stop_wake_fd() { return wake[0]; }

// The handler runs on this thread: a plain store, kept in order with the
// call it marks, is all it needs to see.
Unwatched::Unwatched() {
    unwatched = unwatched + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

Unwatched::~Unwatched() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    unwatched = unwatched - 1;
}

}  // namespace fetch
