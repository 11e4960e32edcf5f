#pragma once

namespace plumfetch {

/// Handler for SIGQUIT, SIGTERM and SIGINT: closes the index, removes the
/// part file being written (when a transfer of the walk is under way) and
/// "index.txt", says "Cancelled...." unless quiet, and ends the process:
/// by the same signal for SIGINT and SIGTERM, with status 131 for SIGQUIT.
void sigquit(int sig);

/// Installs sigquit for SIGQUIT, SIGTERM and SIGINT, replacing whatever
/// disposition the process inherited.
void install_handlers();

}  // namespace plumfetch
