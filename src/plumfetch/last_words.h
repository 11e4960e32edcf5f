#pragma once

// How a run that cannot go on ends: the driver alone ends the process.

#include "fetch/ending.h"

namespace plumfetch {

/// From now on an end says where the run stopped: once the index is asked for.
void arm_last_words();

/// Ends the process with the status of `e`; once armed, after the run's
/// last words: the account on a terminal (where it stopped, with advice that
/// fits the fault) and the report's last lines. A signal's end is stop_run's.
[[noreturn]] void end_run(const fetch::Ending& e);

/// The same, for an end with `status` and no message of its own.
[[noreturn]] void end_run(int status);

}  // namespace plumfetch
