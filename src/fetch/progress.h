#pragma once

// The progress line: pure functions that build it from a view of the
// transfer, and the calls that read the clock and show it.

#include <sys/time.h>

#include <cstdint>

#include "fetch/fetch.h"
#include "fetch/log.h"
#include "fetch/transfer_state.h"

namespace fetch {

constexpr int statline_size = 128;  // room for the longest line the pieces can form
constexpr int statline_width = 78;  // lines are padded with blanks to this width

/// What one progress line shows.
struct ProgressView {
    int currentfile = 0;         // place of the file among the counted ones
    int totalfiles = 0;          // files counted in the index
    std::int64_t datasize = 0;   // bytes written so far
    std::int64_t filesize = 0;   // announced length, 0 when none
    timeval elapsed{};           // time since the transfer started
    std::int64_t resumed_from = 0;  // bytes the file held before this answer: not counted in the rate
};

/// `a` - `b`, borrowing from the seconds when the microseconds go negative.
timeval tv_sub(timeval a, timeval b);

/// True when more than 199999 microseconds lie between `last` and `now`.
bool progress_due(timeval now, timeval last);

/// Builds the progress line (without the surrounding carriage returns) into
/// `line`, padded with blanks to 78 characters.
void format_statline(char (&line)[statline_size], const ProgressView& view);

/// Builds the line as a terminal `columns` wide shows it (0: width
/// unknown). Where the padded line does not fit in fewer than 80 columns,
/// its words are shortened, then left out; then the time, the rate and the
/// length go, in that order, so that the file's place and its bytes stay;
/// a line still too wide is cut. At 80 columns and more it is the line of
/// format_statline, cut as cut_statline does.
void fit_statline(char (&line)[statline_size], const ProgressView& view, int columns);

/// Cuts `line` where it would reach the last of `columns` terminal columns,
/// so that the cursor never wraps and "\r" takes it back to the line's own
/// start. A line feed starts a new row. `columns` 0 (width unknown) keeps
/// the line whole.
void cut_statline(char* line, int columns);

/// Once per transfer, after the local file is open: starts the clock.
void progress_start(TransferState& st);

/// After every block of the transfer whose turn it is: shows the line when
/// the display is on and 0.2 s passed. `currentfile` is the file's place.
void progress_tick(TransferState& st, const Settings& settings, int currentfile);

/// At the end of a transfer: puts the line into its log once more when the
/// display is on, with the transfer's own time.
void progress_finish(TransferState& st, const Settings& settings, int currentfile, Log& log);

/// Shows the line for `st` on standard error as "\r<line>\r".
void do_progress(TransferState& st, const Settings& settings, int currentfile);

}  // namespace fetch
