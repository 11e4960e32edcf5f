#pragma once

// The command line: options, the magic, the patterns; usage on a mistake.

namespace plumfetch {

/// Prints the usage text with run.Progname to standard error and ends the
/// process with status 1.
[[noreturn]] void usage();

/// The usage text for a magic that is missing (null) or not six letters
/// or digits; on a terminal a line before it says which.
[[noreturn]] void refuse_magic(const char* magic);

/// Reads the arguments into run (Progname, F_verbose, F_progress, checks,
/// checklist, magic). "-h" and a 25th pattern end the process with status 1.
void parse_args(int argc, char** argv);

/// True when `magic` is exactly six ASCII letters and digits.
bool valid_magic(const char* magic);

}  // namespace plumfetch
