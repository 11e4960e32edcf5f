#pragma once

// The run's process-wide state, in one place: what the signal handler
// reads is plain data here.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fetch/fetch.h"
#include "plumfetch/account.h"

namespace plumfetch {

constexpr int max_patterns = 24;        // the most patterns a command line may give
constexpr int name_buffer_size = 1024;  // index lines and URLs hold at most 1023 characters
constexpr int max_part_files = 128;     // part files a run has under way at once, at most

/// Ends the name a data file is written under until it is whole. No index
/// line can name such a file (see unsafe_line), so a part file is never
/// taken for a data file, nor a data file for a part file.
inline constexpr char part_suffix[] = ".plumfetch-part";
constexpr int part_name_size = name_buffer_size + sizeof part_suffix - 1;  // an index line and the suffix

/// Process-wide state of one run. The members the interrupt handler reads
/// are a fixed array and volatile flags, so plain stores keep them coherent.
struct RunState {
    const char* Progname = "webhaul";        // program name shown in the usage text
    // Verbosity, progress switch and the count of files: set up before the
    // first transfer, read by the fetcher through a const reference.
    fetch::Settings settings;
    std::uint16_t checks = 0;                 // patterns in use in checklist
    const char* checklist[max_patterns] = {}; // patterns: argument text after its "-"
    const char* magic = nullptr;              // the data set's six-character code
    const char* indexfilename = "index.txt";  // local name of the index
    std::FILE* fp = nullptr;                  // the open index stream, or null
    volatile std::sig_atomic_t index_fd = -1; // descriptor of fp, for the handler
    char inbuffer[name_buffer_size] = {};     // the index line being handled
    // The part files of the turns under way, for the interrupt handler: a
    // fixed table, each name in use only while its mark is set.
    char partnames[max_part_files][part_name_size] = {};
    volatile std::sig_atomic_t part_in_use[max_part_files] = {};
    int currentfile = 0;                      // selected lines handled so far
    int result = 0;                           // the run's exit status so far
    Account account;                          // what the run has done, told at its end on a terminal
    const char* built_in_archive = nullptr;   // no PLUMFETCH_ARCHIVE: the built-in one, asked instead
    // The turn at the walk's head, from its turn until its file is published,
    // and a folder of its name that could not be made, with why: what an end
    // there says of it.
    const fetch::Turn* turn_now = nullptr;
    std::string unmade_now;
    fetch::Engine* engine = nullptr;          // the walk's turns, while it runs: what a signal's end says of them
};

extern RunState run;

}  // namespace plumfetch
