// URLs as the run uses them: an archive's base put in its one form, and a
// URL split into its origin and path.

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "fetch/http/decimal.h"
#include "fetch/http/url.h"

namespace fetch {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view start) {
    if (text.size() < start.size()) return false;
    for (std::size_t i = 0; i < start.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != start[i]) return false;
    }
    return true;
}

// The ranges are spelled out so that the answer does not depend on the locale. A dotted IPv4
// address passes as a name; ':' and the brackets do not, as normal_base splits those off first.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Bytes a base path may hold as they stand: what a request line carries
// without escaping, and "%" for escapes the user wrote. A query or fragment
// would end the path that the data set's own path is added to.
bool path_char(char c) { return c > ' ' && c < 0x7f && c != '?' && c != '#' && c != '\\'; }

}  // namespace

void parseurl(const char* url, Origin& origin, const char*& path) {
    const char* rest = url;
    origin.tls = false;
    std::uint16_t default_port = 80;
    if (std::strncmp(rest, "http://", 7) == 0) {
        rest += 7;
    } else if (std::strncmp(rest, "https://", 8) == 0) {
        rest += 8;
        origin.tls = true;
        default_port = 443;
    }
    // Both searches below stop at path_start, so a ':' or ']' in the path is not mistaken for part
    // of the host.
    const char* slash = std::strchr(rest, '/');
    const char* path_start = slash != nullptr ? slash : rest + std::strlen(rest);
    const char* host_end = rest;
    const char* after_host = rest;
    // In "[::1]:8443/x" the host becomes "::1" and the port search starts after the "]", past the
    // address's own colons. The brackets are not stored; append_authority puts them back when it
    // sees a ':' in the host. Without a "]" before the path the text is read like a plain name.
    if (*rest == '[') {
        const void* close = std::memchr(rest, ']', static_cast<std::size_t>(path_start - rest));
        if (close != nullptr) {
            host_end = static_cast<const char*>(close);
            after_host = host_end + 1;
            ++rest;
        }
    }
    const void* colon = std::memchr(after_host, ':', static_cast<std::size_t>(path_start - after_host));
    if (colon != nullptr) {
        const char* c = static_cast<const char*>(colon);
        // after_host still equals rest unless a bracketed host was found, so it tells whether the
        // host ends at the colon or at the "]".
        origin.host.assign(rest, after_host == rest ? c : host_end);
        // Only the low 16 bits of the number count, as the port field holds.
        origin.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(read_decimal32(c + 1)));
    } else {
        origin.host.assign(rest, after_host == rest ? path_start : host_end);
        origin.port = default_port;
    }
    path = *path_start != '\0' ? path_start : "/";
}

void parseurl(const char* url, std::string& host, std::uint16_t& port, const char*& path) {
    Origin origin;
    parseurl(url, origin, path);
    host = std::move(origin.host);
    port = origin.port;
}

// Checks run from the scheme to the path and the first failure returns its reason; `base` is
// written only after the last one, so a refused text leaves it as it was.
std::string normal_base(std::string_view text, std::string& base) {
    std::string_view rest = text;
    std::string scheme = "http://";
    if (starts_with_nocase(rest, "https://")) {
        scheme = "https://";
        rest.remove_prefix(8);
    } else if (starts_with_nocase(rest, "http://")) {
        rest.remove_prefix(7);
    } else if (rest.find("://") != std::string_view::npos) {
        return "the archive must be an http:// or https:// URL";
    }
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // Tested before the split at ':', since "user:pw@host" would otherwise be reported as a bad
    // port. An "@" in the path is allowed.
    if (authority.find('@') != std::string_view::npos) return "a user name or password cannot be given in it";
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return "its IPv6 address has no closing \"]\"";
        // inet_pton reads a NUL-terminated string, which a view does not give, hence the copy.
        const std::string inside(authority.substr(1, close - 1));
        in6_addr six{};
        if (inet_pton(AF_INET6, inside.c_str(), &six) != 1) return "\"" + inside + "\" is not an IPv6 address";
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return "only a port may follow the IPv6 address";
        if (!after.empty()) port = after.substr(1);
        // A lone ":" has to be caught here, because further down an empty port means that none was
        // given.
        if (after.size() == 1) return "its port is empty";
    } else {
        // An IPv6 address without brackets fails too: "::1" leaves an empty host, and "fe80::1"
        // leaves ":1" as its port.
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty()) return "its port is empty";
        }
        if (host.empty()) return "it names no host";
        for (const char c : host) {
            if (!name_char(c)) return "its host may hold only letters, digits, \"-\", \".\" and \"_\"";
        }
        if (host.size() > 253) return "its host name is too long";
    }
    if (!port.empty()) {
        unsigned long value = 0;
        // The bound is tested before each multiplication, so value stays below 655360 however many
        // digits follow. "65536" gets through the loop and is refused by the test after it.
        for (const char c : port) {
            if (c < '0' || c > '9' || value > 65535) return "its port must be a number from 1 to 65535";
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value < 1 || value > 65535) return "its port must be a number from 1 to 65535";
    }
    for (const char c : path) {
        if (!path_char(c)) return "its path may hold only visible ASCII characters, and no \"?\", \"#\" or \"\\\"";
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);

    base.assign(scheme).append(authority).append(path);
    return {};
}

}  // namespace fetch
