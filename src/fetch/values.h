#pragma once

// The plain values every layer of the fetcher shares: where a run's
// requests go, through which proxy, what the run was told, and what a part
// file holds.

#include <cstdint>
#include <string>
#include <vector>

namespace fetch {

/// Where a run's requests go: the scheme's transport, the host as it is
/// looked up (an IPv6 address without its brackets) and the port.
struct Origin {
    bool tls = false;         // "https://": every connection carries TLS
    std::string host;
    std::uint16_t port = 80;
};

/// An HTTP proxy that a run's connections go through.
struct Proxy {
    bool on = false;        // false: connections go straight to the archive
    std::string host;       // as looked up: an IPv6 address without brackets
    std::uint16_t port = 0;
    std::string auth;       // "user:password" in base64 for Proxy-Authorization; empty: none
};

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

}  // namespace fetch
