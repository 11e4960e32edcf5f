#pragma once

// The driver's entry: one run from the command line to its exit status.

namespace plumfetch {

/// The whole run: parses the command line, fetches the index, walks it and
/// returns the exit status (or ends the process on the way).
int run_main(int argc, char** argv);

}  // namespace plumfetch
