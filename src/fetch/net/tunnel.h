#pragma once

// The proxy stage: a CONNECT tunnel through an HTTP proxy to the archive.
// Once the proxy has said yes, bytes pass through it untouched, so the
// stages above read and write the socket itself.

#include <cstddef>
#include <string>
#include <string_view>

#include "fetch/net/route.h"
#include "fetch/net/tcp.h"
#include "fetch/outcome.h"

namespace fetch {

/// The CONNECT request for `route`'s archive, with the proxy's credentials.
std::string connect_request(const Route& route);

/// What a proxy's answer to CONNECT is, read from what has arrived of it.
struct TunnelAnswer {
    enum Kind { partial, open, refused, unreadable } kind = partial;
    std::size_t length = 0;  // bytes of the answer's header, once whole
    std::string status;      // its status line, for a refusal's message
};

/// Reads the answer in `bytes`: whole once its empty line has come; a 2xx
/// status opens the tunnel. Pure.
TunnelAnswer read_tunnel_answer(std::string_view bytes);

class Tunnel {
 public:
    /// Sends the CONNECT over `tcp`, set up already, as far as it goes.
    Setup open(Tcp& tcp, const Route& route);
    /// Goes on: the request's rest, then the proxy's answer.
    Setup connect();
    /// What the stage waits for while it is set up.
    short wants() const;
    const Outcome& failure() const { return failure_; }

 private:
    Setup fail(int err, const std::string& text, bool turned_away);

    Tcp* tcp_ = nullptr;
    const Route* route_ = nullptr;
    std::string request_;
    std::size_t sent_ = 0;
    std::string answer_;  // what has arrived of the proxy's answer
    Outcome failure_;
};

}  // namespace fetch
