#pragma once

// The command line: options, the magic, the patterns; usage on a mistake.

namespace plumfetch {

/// Prints the usage text with run.Progname to standard error and ends the
/// process with status 1.
[[noreturn]] void usage();

/// Reads the arguments into run (Progname, F_verbose, F_progress, checks,
/// checklist, magic). "-h" and a 25th pattern end the process with status 1.
void parse_args(int argc, char** argv);

/// True when `magic` is exactly six ASCII letters and digits.
bool valid_magic(const char* magic);

}  // namespace plumfetch
