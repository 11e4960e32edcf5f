// Finds the addresses of a connection's first hop: the proxy's host, or
// the archive's. A dotted or IPv6 address stands as it is; a name is looked
// up once a run, for both families, in the resolver's order.

#include "fetch/net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fetch/http/decimal.h"
#include "fetch/stop.h"

namespace fetch {

namespace {

// The addresses found by the last lookup: every transfer of a run goes to
// the same host, and a lookup per file would cost a resolver round trip each.
std::string cached_host;
std::vector<Address> cached_addresses;

// Reads one decimal number as a "%d" scan does: white space, a sign, and at
// least one digit. Advances `p` past it.
bool scan_int(const char*& p, std::int32_t& value) {
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    const char* digits = q;
    if (*digits == '+' || *digits == '-') ++digits;
    if (*digits < '0' || *digits > '9') return false;
    const char* end = digits;
    while (*end >= '0' && *end <= '9') ++end;
    value = read_decimal32(std::string_view(q, static_cast<std::size_t>(end - q)));
    p = end;
    return true;
}

// A host that begins with four dot-separated numbers is an address; the
// numbers are combined without a range check, modulo 2^32.
bool dotted_quad(const char* host, in_addr& addr) {
    const char* p = host;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        std::int32_t part = 0;
        if (!scan_int(p, part)) return false;
        if (i < 3 && *p++ != '.') return false;
        value = (value << 8) + static_cast<std::uint32_t>(part);
    }
    addr.s_addr = htonl(value);
    return true;
}

void set_port(Address& a, std::uint16_t port) {
    if (a.addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a.addr).sin6_port = htons(port);
    else reinterpret_cast<sockaddr_in&>(a.addr).sin_port = htons(port);
}

}  // namespace

Outcome resolve(const std::string& name, std::uint16_t port, const Settings& settings,
                std::vector<Address>& addresses) {
    Outcome failed;
    const char* host = name.c_str();
    if (cached_host == host && !cached_addresses.empty()) {
        addresses = cached_addresses;
        for (Address& a : addresses) set_port(a, port);
        return failed;
    }
    addresses.clear();
    Address one;
    in_addr four{};
    if (dotted_quad(host, four)) {
        auto& sin = reinterpret_cast<sockaddr_in&>(one.addr);
        sin.sin_family = AF_INET;
        sin.sin_addr = four;
        one.len = sizeof sin;
        addresses.push_back(one);
    } else if (std::strchr(host, ':') != nullptr) {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(one.addr);
        sin6.sin6_family = AF_INET6;
        one.len = sizeof sin6;
        if (inet_pton(AF_INET6, host, &sin6.sin6_addr) == 1) addresses.push_back(one);
    } else {
        if (settings.F_verbose >= 2) std::fputs("Resolving hostname...", stderr);
        // Both families, in the resolver's order: the first address that
        // takes a connection serves the run.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int looked_up = 0;
        {
            // The resolver retries after a signal: it must be ended from the handler.
            const Unwatched lookup;
            looked_up = getaddrinfo(host, nullptr, &hints, &found);
        }
        if (looked_up == 0) {
            for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
                if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof one.addr) {
                    continue;
                }
                Address a;
                std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
                a.len = ai->ai_addrlen;
                addresses.push_back(a);
            }
            freeaddrinfo(found);
        }
        if (!addresses.empty() && settings.F_verbose >= 2) std::fputs("\r                      \r", stderr);
    }
    if (addresses.empty()) {
        failed.status = exit_network;
        failed.text = std::string("I can't locate host \"") + host + "\".\n";
        failed.cause = Cause::lookup;
        failed.whole_archive = true;
        failed.rerun_helps = false;
        return failed;
    }
    cached_host = host;
    cached_addresses = addresses;
    for (Address& a : addresses) set_port(a, port);
    return failed;
}

}  // namespace fetch
