#pragma once

// The one header the driver includes: what a run tells the fetcher (the
// settings, the archive's origin, a proxy), what it asks of it (a job for
// each file, in turns, to the engine), and what comes back (each turn's
// result, messages and counts). The fetcher's public leaf headers come
// with it: fatal ends (die.h), a turn's messages (log.h), a run stopped by
// a signal (stop.h), text safe for a terminal (shown.h) and whole writes
// (xio.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/die.h"
#include "fetch/log.h"
#include "fetch/shown.h"
#include "fetch/stop.h"
#include "fetch/xio.h"

namespace fetch {

/// Where a run's requests go: the scheme's transport, the host as it is
/// looked up (an IPv6 address without its brackets) and the port.
struct Origin {
    bool tls = false;         // "https://": every connection carries TLS
    std::string host;
    std::uint16_t port = 80;
};

/// Splits an "http://" or "https://" URL into its origin and its path, which
/// points into `url` at the first "/" after the host, or is "/" when the URL
/// has none. The port is 80 (443 for "https://") when none is given;
/// otherwise the low 16 bits of the number after the first ":" that comes
/// before the path. A host in brackets is an IPv6 address; its port follows
/// the "]".
void parseurl(const char* url, Origin& origin, const char*& path);
void parseurl(const char* url, std::string& host, std::uint16_t& port, const char*& path);

/// Puts an archive's base URL in the form every URL of a run begins with:
/// "http://" or "https://", the host (a name, a dotted IPv4 address or an
/// IPv6 address in brackets), ":port" when given, and the path without a
/// "/" at its end. `text` may also be "host[:port]", for plain HTTP.
/// Returns why the text cannot be used, or an empty text when it can.
std::string normal_base(std::string_view text, std::string& base);

/// An HTTP proxy that a run's connections go through.
struct Proxy {
    bool on = false;        // false: connections go straight to the archive
    std::string host;       // as looked up: an IPv6 address without brackets
    std::uint16_t port = 0;
    std::string auth;       // "user:password" in base64 for Proxy-Authorization; empty: none
};

/// Reads a proxy's URL, "http://[user[:password]@]host[:port][/]" (the
/// scheme may be left out; the port is 1080 when none is given), into
/// `proxy`. Returns why it cannot be used, or an empty text when it can.
std::string read_proxy(std::string_view url, Proxy& proxy);

/// `url` as it may be shown: a password in it becomes "***".
std::string without_password(std::string_view url);

/// True when the comma-separated list `no_proxy` names `host` (an IPv6
/// address without brackets): the host itself, a domain it is under, or
/// "*". Names are compared without case; an address only as a whole.
bool proxy_bypassed(std::string_view no_proxy, std::string_view host);

/// What the driver tells the fetcher of the run: set up before the first
/// transfer (the count once the index is read) and only read after.
struct Settings {
    int F_verbose = 1;   // 0 quiet, 1 default, 2 and 3 more detail
    int F_progress = 1;  // the progress line is shown while above 0: not -q, and on a terminal
    int totalfiles = 0;  // lines counted in the index, for the progress line
    Proxy proxy;         // the proxy every connection goes through, if on
    // A connection on which nothing arrives for this long fails; 0: it is
    // waited for however long.
    std::int64_t stall_ns = 0;
};

/// A stretch of a file's bytes: from `from` up to, not including, `to`.
struct Span {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool operator==(const Span&) const = default;
};

/// What download() needs to know of a data file written under a part name.
struct PartFile {
    std::int64_t have = 0;       // bytes from its start to continue from; 0: start afresh
    std::string validator;       // the Last-Modified value kept with it, or empty
    std::int64_t complete = -1;  // the file's complete length kept with it; -1: unknown
    // A file fetched in ranges may hold bytes further on too: the request
    // then asks only up to `until`, the first of them, and `held` lists them.
    std::int64_t until = -1;     // where the range asked for ends; -1: at the file's end
    std::vector<Span> held;      // ranges held after `have`, in order, apart
};

/// True when a transfer into this part file continues it rather than
/// starting afresh.
inline bool resumable(const PartFile& part) {
    return (part.have > 0 || part.until >= 0) && !part.validator.empty();
}

/// True when the part file holds bytes that an answer must keep or remove.
inline bool holds_bytes(const PartFile& part) { return part.have > 0 || !part.held.empty(); }

/// What the part file `part`, perhaps left by an earlier run, offers to
/// continue from: its bytes and what is kept with it, trusted only where
/// they agree. `existed`: there was a part file (or something else) there.
/// A record that claims bytes the file does not reach is removed.
PartFile part_state(const char* part, bool& existed);

/// True when the part file `part` carries a record a rerun can continue
/// from. Async-signal-safe.
bool carries_record(const char* part);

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
/// `localname` (created or truncated), decoding a chunked body. Returns 4
/// when the status line carries a code other than "200", else 0; the body is
/// written either way. Ends the process with status 2 when the local file
/// cannot be opened or written and 3 on lookup, connection and read failures
/// or a body cut short; the file then keeps what was written.
///
/// With `part`, `localname` is a data file's part file: the response's
/// Last-Modified value, when it is a strong validator, and the file's length
/// are kept with it (see validator.h) while its bytes are a true start of the
/// server's file. When part->have > 0 and a validator is known, the request
/// asks for the rest only if the file is unchanged, and the answer is
/// appended when it continues those bytes of a file of the kept length; an
/// answer that cannot be appended safely makes a plain request at once. A
/// result of 0 then means the part file is whole.
///
/// With `status`, the status the answer's status line carried is put there
/// (empty when it had none).
int download(const Settings& settings, const char* path, const Origin& origin, const char* localname,
             const PartFile* part = nullptr, std::string* status = nullptr);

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
    std::int64_t began_ns = 0;  // when its first connection was begun (monotonic); 0: not yet
    std::int64_t ended_ns = 0;  // when it ended (monotonic); 0: not yet
};

class Turns;

/// The engine: the turns of a run in index order, fetched over up to
/// `connections` connections at once, each file's messages written at its
/// turn, so that a run prints what a run of one transfer at a time prints.
/// A failure at a turn is reported there and ends the process.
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
    /// Returns the turn's result: 0, or 4 for a status other than "200". A
    /// failure of the first turn is reported and ends the process.
    int finish_first(const std::function<bool()>& more);

    /// Removes the first turn, once the caller is done with it.
    void drop_first();

    /// Puts a turn not yet begun, or ended before its turn, out of the run.
    void put_aside(Turn& t);

    /// Ends the run when a signal has asked it to, once what every part
    /// file holds is on record.
    void stop_if_asked();

 private:
    std::unique_ptr<Turns> turns_;
};

}  // namespace fetch
