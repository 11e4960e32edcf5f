#pragma once

// The one header the driver includes: what a run tells the fetcher (the
// settings, the archive's origin, a proxy: values.h), what it asks of it (a
// job for each file, in turns, to the engine), and what comes back (each
// turn's result, messages and counts). With it come the few things of the
// layers a driver uses itself (URLs, proxy URLs, a part file's state, a
// status of the moment) and
// the fetcher's leaf headers: fatal ends (die.h), a turn's messages
// (log.h), a run stopped by a signal (stop.h), text safe for a terminal
// (shown.h) and whole writes (xio.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/ending.h"
#include "fetch/file/part.h"
#include "fetch/http/header.h"
#include "fetch/http/url.h"
#include "fetch/log.h"
#include "fetch/net/proxy.h"
#include "fetch/shown.h"
#include "fetch/stop.h"
#include "fetch/values.h"
#include "fetch/xio.h"

namespace fetch {

/// The monotonic clock in nanoseconds.
std::int64_t now_ns();

/// A rate as the progress line and the account show it: kB/sec, or mB/sec
/// (units of 1000 kB) above 1000 kB/sec.
struct Rate {
    double value = 0;
    const char* unit = "kB";  // "kB" or "mB"
};

/// `bytes` over `seconds` (more than 0), as shown.
Rate rate_of(std::int64_t bytes, double seconds);

/// Fetches `path` from `origin` with one HTTP/1.1 GET into the file
/// `localname` (created or truncated), decoding a chunked body: the index,
/// before the walk. Returns 4 when the status line carries a code other
/// than "200", else 0; the body is written either way, and `status` gets
/// the status the answer's status line carried (empty without one). Any
/// failure (a local file that cannot be opened or written, a lookup,
/// connection or read failure, a body cut short) is reported and returns
/// run_ends, with `ending` saying how; the file then keeps what was written.
int download(const Settings& settings, const char* path, const Origin& origin, const char* localname,
             std::string& status, Ending& ending);

/// What the driver hands over for one file's turn.
struct Job {
    std::string path;       // the request target
    std::string localname;  // the file written: a data file's part file, or the index
    bool has_part = false;  // localname is a part file, whose state `part` gives
    PartFile part;
    int currentfile = 0;    // the file's place among the counted ones, for the progress line
    int tag = 0;            // the driver's own mark for the turn
};

/// One turn as the driver sees it: its job, its messages and, once it has
/// ended, what became of it.
struct Turn {
    Job job;
    Log log;
    bool fetch = true;          // false: a turn of messages only
    std::string status;         // the status its answer's status line carried, as shown
    std::int64_t received = 0;  // once done: body bytes of this answer, not those a resumed file held
    std::string failure;        // once done with result 3: the message it failed with, without its line feed
    // Why its part file, begun by this answer, carries no record a later run
    // could continue from; null: it does, or nothing is known.
    const char* unkept = nullptr;
    std::int64_t began_ns = 0;  // when its first connection was begun (monotonic); 0: not yet
    std::int64_t ended_ns = 0;  // when it ended (monotonic); 0: not yet
};

/// Body bytes of the turn's answer that have arrived so far, not those a
/// resumed file held: what `received` says once it is done, and until then
/// for a failure that ends the run at it.
std::int64_t received_so_far(const Turn& t);

class Turns;

/// Files failed on their own one after another, none answered between,
/// after which the archive is taken to fail as a whole: a server that cuts
/// or resets every answer is not asked for every file of a data set.
constexpr int most_failed_in_a_row = 8;

/// The engine: the turns of a run in index order, fetched over up to
/// `connections` connections at once, each file's messages written at its
/// turn, so that a run prints what a run of one transfer at a time prints.
/// A failure at a turn is reported there; see finish_first for which end
/// the run. The engine never ends the process on a failure: the driver does.
class Engine {
 public:
    /// Most turns held at once.
    static constexpr std::size_t most = 128;

    /// Finds the archive (or the proxy) for `origin`; `settings` must
    /// outlast the engine.
    Engine(const Settings& settings, int connections, const Origin& origin);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool full() const;
    bool empty() const;
    std::size_t size() const;
    Turn& at(std::size_t i);

    /// Adds the next turn; the caller fills in its job and log (or clears
    /// `fetch` for a turn of messages only).
    Turn& add();

    /// Runs the loop until the first turn has ended and every message of it
    /// is written; `more` is asked for further turns whenever a connection
    /// could be opened, and returns false when it has none to give now.
    /// Returns the turn's result: 0, 4 for a status other than "200", or 3
    /// when its transfer failed on its own (cut, reset, silent, a broken
    /// answer): that is reported at its turn, its part file stays as the
    /// next run would continue it, and `failure` says why. A failure of the
    /// archive as a whole (its name, a connection to it or its proxy, its
    /// certificate), a local file that cannot be written, and files failing
    /// one after another with none answered between, are reported and end
    /// the run: run_ends, and ending() says how.
    int finish_first(const std::function<bool()>& more);

    /// How the run ended, once finish_first has returned run_ends.
    const Ending& ending() const;

    /// Removes the first turn, once the caller is done with it.
    void drop_first();

    /// Puts a turn not yet begun, or ended before its turn, out of the run.
    void put_aside(Turn& t);

    /// True when a signal has asked the run to end, once what every part
    /// file holds is on record; ending() then says which.
    bool stop_if_asked();

 private:
    std::unique_ptr<Turns> turns_;
};

}  // namespace fetch
