#pragma once

// The report for pipelines that PLUMFETCH_REPORT asks for: one JSON object
// a line, each written through as the run goes, so that a run that is
// killed leaves a report of how far it got.

#include <cstdint>
#include <optional>
#include <string>

#include "fetch/fetch.h"

namespace plumfetch {

/// What became of one index line.
struct FileReport {
    std::string name;                    // the index line
    std::optional<std::string> url;      // its URL, when one was composed
    const char* result = "";             // "fetched", "resumed", "present", "passed over", "not ok", "failed"
    std::optional<std::string> status;   // the status its answer's status line carried
    std::optional<std::string> message;  // why it failed, as printed
    std::optional<bool> rerun;           // not fetched: whether the same command run again may get it
    std::int64_t bytes = 0;              // body bytes that arrived in this run
    std::optional<std::int64_t> size;    // the file's size, once whole or present
    std::optional<double> seconds;       // from its first connection to its end
};

/// How the run ended, besides the counts the account keeps.
struct RunReport {
    int status = 0;                      // the exit status
    const char* signal = nullptr;        // the signal that ended it, if one did
    std::optional<std::string> message;  // a fatal end's message
    std::optional<bool> rerun;           // not 0: whether the same command run again may get more
};

/// Opens the report file `path` for writing, leaving what it holds until
/// begin_report(). Returns why it cannot be written, or an empty text.
std::string open_report(const char* path);

/// True once a report file is open.
bool reporting();

/// True when `name` is the report file, however spelled: the same file on
/// disk. Data written there would be written over the report.
bool is_report(const char* name);

/// Empties the report file for this run, whose index is at `index_url`;
/// before the first line.
void begin_report(const std::string& index_url);

/// The status the index's answer carried, for the run's line; empty when
/// it had no status line.
void report_index_status(const std::string& status);

/// What the transfer of `t` got, as its report line says: its answer's
/// status, the bytes that arrived, the time since its first connection; to
/// be given its result.
FileReport turn_report(const fetch::Turn& t, const std::string& name, const std::string& url);

/// Writes the line of one index line.
void report_file(const FileReport& f);

/// Writes the run's line: `r`, the index's URL and status, the counts of
/// run.account and the time since the report was opened. Once.
void report_run(const RunReport& r);

/// The lines as written, for the tests: no line feed.
std::string file_line(const FileReport& f);

}  // namespace plumfetch
