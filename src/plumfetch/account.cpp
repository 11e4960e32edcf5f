// The run's account on a terminal: what was fetched, at what rate, and
// what to do next.

#include "plumfetch/account.h"

#include <cstdio>

#include "fetch/fetch.h"
#include "plumfetch/run_state.h"

namespace plumfetch {

namespace {

std::string count_of(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// passing counts a subset of not_ok. The names stop at named_not_ok while the count goes on, and
// account_text() works out from the difference how many went unnamed.
void add_not_ok(Account& a, const std::string& name, const std::string& status) {
    ++a.not_ok;
    if (fetch::of_the_moment(status)) ++a.passing;
    if (a.not_ok_names.size() < named_not_ok) a.not_ok_names.push_back(name);
}

// Unlike the names in add_not_ok(), these are not capped, so failed always grows together with
// failed_names.
void add_failed(Account& a, const std::string& name, const std::string& why) {
    ++a.failed;
    a.failed_names.push_back(name + " (" + why + ")");
}

bool rerun_helps(const Account& a) { return a.failed > 0 || a.passing > 0; }

// Builds the text from its arguments alone, without reading the clock or the run's state;
// tell_account() supplies those. The stop line and the advice stand outside the walking block, so
// a run that ends before its walk can still give them.
std::string account_text(const Account& a, double seconds, const std::optional<Stopped>& stopped,
                         const std::string& advice) {
    std::string text;
    if (a.walking) {
        text = "Fetched: " + count_of(a.fetched, "file", "files");
        if (a.fetched > 0) {
            text += ", " + count_of(a.received, "byte", "bytes") + " received";
            // A rate needs a time above zero; without one the byte count stands alone.
            if (seconds > 0) {
                const fetch::Rate r = fetch::rate_of(a.received, seconds);
                char line[96];
                std::snprintf(line, sizeof line, " in %0.2f seconds (%0.2f %s/sec)", seconds, r.value, r.unit);
                text += line;
            }
        }
        text += ".\n";
        if (a.present > 0) text += "Already present: " + count_of(a.present, "file", "files") + ".\n";
        if (a.not_ok > 0) {
            text += "Answered other than \"200\": " + count_of(a.not_ok, "file", "files") + ": ";
            for (std::size_t i = 0; i < a.not_ok_names.size(); ++i) {
                if (i > 0) text += ", ";
                // Names are stored raw and pass through shown() only here, on their way into the
                // text.
                text += fetch::shown(a.not_ok_names[i]);
            }
            // With 7 such files and 5 names kept, the line ends in " and 2 more".
            if (a.not_ok > static_cast<int>(a.not_ok_names.size())) {
                text += " and " + std::to_string(a.not_ok - static_cast<int>(a.not_ok_names.size())) + " more";
            }
            text += "\n";
        }
        if (a.failed > 0) {
            // Every one: a rerun is asked for them, and their part files stay.
            text += "Failed: " + count_of(a.failed, "file", "files") + ": ";
            for (std::size_t i = 0; i < a.failed_names.size(); ++i) {
                if (i > 0) text += ", ";
                text += fetch::shown(a.failed_names[i]);
            }
            text += "\n";
        }
        if (a.passed_over > 0) {
            text += "Passed over: " + count_of(a.passed_over, "index line", "index lines") + ".\n";
        }
        // A stopped run gets neither of these two hints, because its own line below says whether a
        // rerun continues it. Otherwise both may appear, one for failures and one for passing
        // statuses.
        if (!stopped && a.failed > 0) text += "Run the same command again to fetch the files that failed.\n";
        if (!stopped && a.passing > 0) {
            text += count_of(a.passing, "file was", "files were") +
                    " answered with a status of the moment (408, 429, 500, 502, 503, 504): run the same command "
                    "again later to fetch " +
                    (a.passing == 1 ? "it" : "them") + ".\n";
        }
    }
    if (stopped) {
        text += "Stopped at " + fetch::shown(a.at);
        // An empty where means a local failure, so no place is added in brackets.
        if (!stopped->where.empty()) text += " (" + fetch::shown(stopped->where) + ")";
        text += stopped->rerun_helps ? "; run the same command again to continue.\n" : ".\n";
    }
    return text + advice;
}

void tell_account(const std::optional<Stopped>& stopped, const std::string& advice) {
    if (run.settings.F_progress <= 0) return;
    // Nanoseconds to seconds: 2500000000 becomes 2.5.
    const double seconds = static_cast<double>(fetch::now_ns() - run.account.began_ns) / 1e9;
    const std::string text = account_text(run.account, seconds, stopped, advice);
    // The progress row must be ended before the write, or the first line of the account would run
    // on from it.
    fetch::end_progress_row();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace plumfetch
