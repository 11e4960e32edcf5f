#pragma once

// One HTTP/2 connection whose streams carry several transfers side by
// side: the connection's chain below, the session above, and each stream's
// answer read by its transfer as it would read a connection of its own.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fetch/http/h2.h"
#include "fetch/net/conn.h"
#include "fetch/net/route.h"
#include "fetch/values.h"

namespace fetch {

class Link {
 public:
    /// Takes over `conn`, set up, whose TLS chose h2, to `where` (see
    /// where_of); false from start() when the session cannot be made.
    Link(Conn&& conn, std::string where);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    bool start();

    /// Asks for `path` on a new stream, as compose_request would over a
    /// connection of its own; the stream's id, or -1 when it cannot.
    std::int32_t ask(const Origin& origin, const char* path, const PartFile* resume);
    /// Reads up to `n` bytes of the stream's answer, its head first, as
    /// read(2) reads a connection: 0 once it ended whole; -1 with EAGAIN
    /// while nothing has come, ENODATA when the server never answered it
    /// (refused, above its GOAWAY's last stream, or lost before its head),
    /// ECONNRESET when it was reset or lost midway.
    ssize_t take(std::int32_t id, char* buf, std::size_t n);
    /// True when the stream has bytes or its end to take.
    bool news(std::int32_t id);
    /// What ended the stream before its answer ended (see H2Session::why
    /// for the message that says so).
    H2Session::Fault fault(std::int32_t id) const;
    std::string why(std::int32_t id) const { return h2_.why(id); }
    /// Forgets the stream; one not ended is cancelled.
    void drop(std::int32_t id);

    /// Reads what has arrived and sends what waits, without waiting.
    void pump();
    /// Sends what waits, as far as the connection takes it now.
    void flush();

    int fd() const { return conn_.fd(); }
    /// The poll events it waits for.
    short events() const;
    /// Bytes have arrived that no poll would report.
    bool pending() const { return !dead_ && conn_.pending(); }

    int streams() const { return h2_.streams(); }
    /// Streams it may still take now, within `cap`.
    int room(int cap) const;
    /// No new stream may go on it: the server goes away, or it failed.
    bool closing() const { return dead_ || h2_.closing(); }
    bool dead() const { return dead_; }
    const std::string& where() const { return where_; }

 private:
    void lost();

    Conn conn_;
    std::string where_;
    H2Session h2_;
    std::string out_;           // bytes for the server, from out_at_ on
    std::size_t out_at_ = 0;
    bool dead_ = false;
};

/// What a connection along `route` reaches: connections that reach the
/// same may carry each other's requests.
std::string where_of(const Route& route);

/// The run's HTTP/2 connections, and how many streams one may carry.
struct Links {
    std::vector<std::unique_ptr<Link>> all;
    /// The most streams on a connection: the turns held at once, lowered
    /// when the server turns streams away.
    int stream_cap = 0;

    /// A connection to `where` that may take a new stream now, or null.
    Link* with_room(const std::string& where) const;
    /// Streams open over all of them.
    int streams() const;
    /// Connections with streams on them.
    int busy() const;
    /// True while a connection to `where` may still take streams, now or
    /// once its streams end.
    bool any_open(const std::string& where) const;
    /// Closes the connections with no stream that can take none.
    void prune();

    /// HTTP/1.1 connections whose last answer ended at its length, each
    /// with what it reaches, oldest first: the next request to the same
    /// place takes one instead of a connection of its own.
    std::vector<std::pair<std::string, Conn>> idle;
    static constexpr std::size_t most_idle = 64;
    /// Keeps `conn`, to `where`, for a later request.
    void park(const std::string& where, Conn& conn);
    /// Moves a kept connection to `where` into `into`; false when none.
    bool take_idle(const std::string& where, Conn& into);
};

/// The process's HTTP/2 connections: the index's carries the files' too.
/// Never destroyed: what the server is owed at the end is a closed socket.
Links& run_links();

}  // namespace fetch
