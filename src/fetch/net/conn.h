#pragma once

// One connection as a chain of stages, bottom up: TCP to the first hop, a
// CONNECT tunnel when HTTPS goes through a proxy, and TLS when the archive
// speaks it. The layer above sets it up, sends and reads through it and
// polls what it wants, without knowing which stages it has.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fetch/net/route.h"
#include "fetch/net/tcp.h"
#include "fetch/net/tls.h"
#include "fetch/net/tunnel.h"
#include "fetch/outcome.h"

namespace fetch {

class Conn {
 public:
    /// Begins a connection along `route`, which must outlast it.
    Setup open(Route& route);
    /// Takes the set-up as far as it goes without waiting.
    Setup connect();
    /// True until the first hop has taken the connection.
    bool dialing() const { return phase_ == Phase::dialing; }
    bool ready() const { return phase_ == Phase::ready; }

    ssize_t send(const char* buf, std::size_t n);  // as send(2): -1 with EAGAIN when it must wait
    ssize_t recv(char* buf, std::size_t n);        // as read(2)
    /// The poll events the connection waits for; `usual` once it is set up
    /// and no stage needs another.
    short wants(short usual) const;
    /// True when bytes have arrived that no poll would report.
    bool pending() const { return tls_.pending(); }
    /// Nothing waits to be read and the server has not closed it: a kept
    /// connection may carry the next request without meeting another's bytes.
    bool quiet() const;
    /// The socket, for the poll.
    int fd() const { return tcp_.fd(); }
    /// The socket when the bytes on it are the answer's own, to be moved
    /// without passing through the process; -1 when a stage must read them.
    int raw_fd() const { return tls_.on() ? -1 : tcp_.fd(); }
    /// True when the first hop has every byte sent so far in its hands; a
    /// TLS handshake done shows the peer took the connection.
    bool acknowledged() const { return tls_.on() || tcp_.acknowledged(); }
    /// The server closed without saying the stream was whole (TLS close_notify).
    bool cut() const { return tls_.cut(); }
    /// The connection speaks HTTP/2: its TLS handshake chose it.
    bool h2() const { return tls_.h2(); }
    /// It carries TLS.
    bool tls() const { return tls_.on(); }
    /// Why the set-up failed.
    const Outcome& failure() const { return failure_; }
    /// Body bytes received so far, of every stage.
    std::int64_t received() const { return received_; }
    void count(std::int64_t n) { received_ += n; }

    /// Closes every stage; `whole`: the answer was read to its end, and a
    /// TLS session may be resumed.
    void close(bool whole);
    bool open_now() const { return tcp_.fd() >= 0; }

 private:
    enum class Phase { closed, dialing, tunneling, handshaking, ready };
    Setup after(Setup s, const Outcome& why);
    Setup next();

    Route* route_ = nullptr;
    Phase phase_ = Phase::closed;
    Tcp tcp_;
    Tunnel tunnel_;
    Tls tls_;
    Outcome failure_;
    std::string prefix_;  // "proxy HOST:PORT: " before the first hop's failures, when it is a proxy
    std::int64_t received_ = 0;
};

}  // namespace fetch
