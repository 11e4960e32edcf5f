#pragma once

// Ending a run on a signal: the handlers, and the clean-up they ask for.

namespace plumfetch {

/// Handler for SIGQUIT, SIGTERM and SIGINT. It asks the fetch loop to end
/// the run, which puts every part file's record in order first; then the
/// part files a later run can continue stay, the others being written go,
/// the index is closed and "index.txt" removed, "Cancelled...." is said
/// unless quiet, the report gets its run line, and the process ends: by the
/// same signal for SIGINT and SIGTERM, with status 131 for SIGQUIT. While a
/// name lookup blocks, and once no transfer is left, the handler does the
/// same itself, leaving the records as they stand.
void sigquit(int sig);

/// Installs sigquit for SIGQUIT, SIGTERM and SIGINT, replacing whatever
/// disposition the process inherited.
void install_handlers();

/// Ends the run that `sig` asked to end, in the main flow, once the loop has
/// put every part file's record in order (or nothing is under way): what
/// sigquit describes.
[[noreturn]] void stop_run(int sig);

}  // namespace plumfetch
