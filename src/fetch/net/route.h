#pragma once

// Where a run's connections go: the archive, the proxy between, if any, and
// the addresses of the first hop, which the first connection taken chooses
// among for the rest of the run.

#include <sys/socket.h>

#include <vector>

#include "fetch/values.h"

namespace fetch {

/// One address of the first hop's host, with its port.
struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

struct Route {
    Origin archive;                  // where the requests are meant for
    Proxy proxy;                     // the proxy they go through; proxy.on false: none
    std::vector<Address> addresses;  // of the proxy, or else the archive, in the resolver's order
    int chosen = -1;  // the address that took a connection first: the run's from then on
    bool offer_h2 = false;  // TLS offers HTTP/2 before HTTP/1.1

    /// HTTPS through a proxy: a CONNECT tunnel carries TLS to the archive.
    bool tunnel() const { return proxy.on && archive.tls; }
    /// Plain HTTP through a proxy: requests name the whole URL.
    bool absolute() const { return proxy.on && !archive.tls; }
};

}  // namespace fetch
