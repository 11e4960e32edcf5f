#pragma once

// The account a terminal is given at the end of a run: counts, the rate,
// the files not fetched and, after a fatal end, advice.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plumfetch {

/// What a run has done with the files of its index, for the account it
/// gives on a terminal at its end. Files are counted at their turns, so that
/// a run that stops tells only of the files before the one it stopped at.
struct Account {
    bool walking = false;         // the walk has begun: there are files to tell of
    std::int64_t began_ns = 0;    // when the walk began (monotonic clock)
    int fetched = 0;              // files fetched whole
    std::int64_t received = 0;    // their bytes that arrived in this run
    int present = 0;              // files already present, not fetched
    int not_ok = 0;               // files answered other than "200"
    std::vector<std::string> not_ok_names;  // the first named_not_ok of them
    int passing = 0;              // of those, answered with a status of the moment (503, ...)
    int failed = 0;               // files whose transfer failed on its own; the run went on
    std::vector<std::string> failed_names;  // each, with why: "NAME (MESSAGE)"
    int passed_over = 0;          // index lines passed over
    std::string at;               // the file whose turn it is
    std::string at_url;           // its URL
};

constexpr std::size_t named_not_ok = 5;  // files answered other than "200" the account names

/// Counts `name` among the files answered other than "200", with `status`.
void add_not_ok(Account& a, const std::string& name, const std::string& status);

/// Counts `name` among the files that failed on their own, with `why`.
void add_failed(Account& a, const std::string& name, const std::string& why);

/// True when the same command run again may get files this run did not:
/// some failed on their own, or were answered with a status of the moment.
bool rerun_helps(const Account& a);

/// Where a fatal end stopped the run, as the account tells it.
struct Stopped {
    bool rerun_helps = true;  // the same command run again may go on from there
    std::string where;        // HOST:PORT it met the failure at; empty: a local one
};

/// The account's lines, each ended by a line feed: files fetched (count,
/// bytes received, `seconds`, mean rate), already present, answered other
/// than "200" (by name), failed (each by name, with why), index lines
/// passed over; only the fetched line when none of the others happened, and
/// none before the walk. Then what a rerun would do, where it would get
/// more. `stopped` adds where a fatal end stopped the run, and whether the
/// same command continues it; `advice`, lines ended by a line feed, comes
/// last. Names are shown as a terminal may safely get them.
std::string account_text(const Account& a, double seconds, const std::optional<Stopped>& stopped,
                         const std::string& advice = {});

/// On a terminal (standard error, without -q), writes the account of the
/// run on rows of its own; `stopped` and `advice` as above. Reads
/// run.account and the monotonic clock.
void tell_account(const std::optional<Stopped>& stopped, const std::string& advice = {});

}  // namespace plumfetch
