#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fetch/decimal.h"
#include "fetch/die.h"
#include "fetch/fetch.h"
#include "fetch/resolve.h"
#include "fetch/turns.h"

namespace fetch {

namespace {

// The address found by the last lookup: every transfer of a run goes to the
// same host, and a lookup per file would cost a resolver round trip each.
std::string cached_host;
in_addr cached_addr{};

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

}  // namespace

void compose_request(std::string& req, const char* path, const char* host, std::uint16_t port,
                     const PartFile* resume) {
    req.clear();
    // One allocation at most: the fixed lines take about 130 bytes.
    req.reserve(160 + std::strlen(path) + std::strlen(host) +
                (resume != nullptr ? 48 + resume->validator.size() : 0));
    req.append("GET ").append(path).append(" HTTP/1.1\r\n");
    req.append("Accept-Encoding: identity\r\n");
    req.append("Connection: close\r\n");
    req.append("Host: ").append(host);
    if (port != 80) req.append(":").append(std::to_string(port));
    req.append("\r\n");
    req.append("User-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\n");
    if (resume != nullptr) {
        req.append("Range: bytes=").append(std::to_string(resume->have)).append("-\r\n");
        req.append("If-Range: ").append(resume->validator).append("\r\n");
    }
    req.append("\r\n");
}

Outcome resolve(const char* host, const Settings& settings, in_addr& addr) {
    Outcome failed;
    if (cached_host == host) {
        addr = cached_addr;
        return failed;
    }
    if (dotted_quad(host, addr)) {
        cached_host = host;
        cached_addr = addr;
        return failed;
    }
    if (settings.F_verbose >= 2) std::fputs("Resolving hostname...", stderr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        failed.status = exit_network;
        failed.text = std::string("I can't locate host \"") + host + "\".\n";
        return failed;
    }
    addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    cached_host = host;
    cached_addr = addr;
    if (settings.F_verbose >= 2) std::fputs("\r                      \r", stderr);
    return failed;
}

int download(const Settings& settings, const char* path, const char* host, std::uint16_t port,
             const char* localname, const PartFile* part) {
    // A run of one turn: the transfer is current from the start.
    Turns one(settings, 1, host, port);
    Transfer& t = one.add();
    t.job.path = path;
    t.job.localname = localname;
    t.job.has_part = part != nullptr;
    if (part != nullptr) t.job.part = *part;
    const int result = one.finish_first(nullptr);
    one.drop_first();
    return result;
}

}  // namespace fetch
