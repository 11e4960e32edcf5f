// The connection's chain: each stage is set up once the one below is, and
// reads and writes go through the top one.

#include "fetch/net/conn.h"

#include <poll.h>

#include <cerrno>

#include "fetch/net/proxy.h"

namespace fetch {

Setup Conn::open(Route& route) {
    route_ = &route;
    received_ = 0;
    failure_ = Outcome{};
    phase_ = Phase::dialing;
    tls_ = Tls{};
    // Tcp keeps the bare pointer it is given and reads it when a later connect() fails, so the
    // text lives in a member: a local string would be gone by then.
    prefix_ = route.proxy.on ? proxy_name(route.proxy) + ": " : std::string();
    return after(tcp_.open(route, prefix_.c_str()), tcp_.failure());
}

Setup Conn::connect() {
    switch (phase_) {
        case Phase::dialing:
            return after(tcp_.connect(), tcp_.failure());
        case Phase::tunneling:
            return after(tunnel_.connect(), tunnel_.failure());
        case Phase::handshaking:
            return after(tls_.connect(), tls_.failure());
        case Phase::ready:
            return Setup::ready;
        case Phase::closed:
            break;
    }
    return Setup::failed;
}

// A stage set up begins the next one.
Setup Conn::after(Setup s, const Outcome& why) {
    // For TCP, `why` refers to the stage's own failure, so it is read here after the stage has
    // run, whichever argument was evaluated first.
    if (s == Setup::failed) failure_ = why;
    if (s != Setup::ready) return s;
    return next();
}

// Chooses the stage above the one just finished. HTTPS through a proxy goes dialing, tunneling,
// handshaking, ready; plain HTTP goes from dialing straight to ready. The phase changes before the
// stage opens, because open may have to wait and connect() must then resume that stage. A stage
// ready at once comes back here through after().
Setup Conn::next() {
    if (phase_ == Phase::dialing && route_->tunnel()) {
        phase_ = Phase::tunneling;
        return after(tunnel_.open(tcp_, *route_), tunnel_.failure());
    }
    if ((phase_ == Phase::dialing || phase_ == Phase::tunneling) && route_->archive.tls) {
        phase_ = Phase::handshaking;
        return after(tls_.open(tcp_.fd(), route_->archive, route_->offer_h2), tls_.failure());
    }
    phase_ = Phase::ready;
    return Setup::ready;
}

ssize_t Conn::send(const char* buf, std::size_t n) { return tls_.on() ? tls_.send(buf, n) : tcp_.send(buf, n); }

ssize_t Conn::recv(char* buf, std::size_t n) {
    const ssize_t r = tls_.on() ? tls_.recv(buf, n) : tcp_.recv(buf, n);
    if (r > 0) received_ += r;
    return r;
}

short Conn::wants(short usual) const {
    switch (phase_) {
        case Phase::dialing:
            return POLLOUT;
        case Phase::tunneling:
            return tunnel_.wants();
        case Phase::handshaking:
            return tls_.wants(POLLIN);
        default:
            return tls_.wants(usual);
    }
}

void Conn::close(bool whole) {
    tls_.close(whole);
    tcp_.close(whole);
    phase_ = Phase::closed;
}

bool Conn::quiet() const {
    // Bytes already held by TLS do not show on the socket, so they are asked about before the
    // poll.
    if (pending() || tcp_.fd() < 0) return false;
    pollfd p{tcp_.fd(), POLLIN, 0};
    // With no timeout, 0 means nothing to read. A close by the server counts as an event and an
    // error gives -1, so both make the connection unfit to keep.
    return poll(&p, 1, 0) == 0;
}

}  // namespace fetch
