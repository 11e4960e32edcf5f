// A proxy as the environment names it: its URL read into host, port and
// credentials, the list of hosts that bypass it, and the URL as it may be
// shown, without its password.

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "fetch/net/proxy.h"

namespace fetch {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Gives -1 for a character that is no hex digit; capitals are folded first, so 'F' and 'f' both
// give 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "%XX" escapes decoded, as a URL's user and password are written; false
// when an escape is broken.
bool unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41"
        // gives 4 * 16 + 1 = 65, an 'A'.
        if (i + 2 >= text.size()) return false;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string base64(std::string_view in) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep a byte above 127 from being sign-extended over its neighbours' bits.
        // "Man" becomes 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give "TWFu".
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += digits[v >> 6 & 63];
        out += digits[v & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and '=' fills the group
    // to four: "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < in.size()) {
        const bool two = i + 1 < in.size();
        const unsigned second = two ? static_cast<unsigned char>(in[i + 1]) : 0;
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 | second << 8;
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += two ? digits[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

// Strips the URL from the left: scheme, then path, login, host and port. `proxy` is reset first
// and `on` is set only after every check, but a failure after the login was read leaves `auth`
// filled, so callers must go by the returned text.
std::string read_proxy(std::string_view url, Proxy& proxy) {
    proxy = Proxy{};
    std::string_view rest = url;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        if (!same_nocase(rest.substr(0, scheme), "http")) return "only an http:// proxy can be used";
        rest.remove_prefix(scheme + 3);
    }
    // The path goes before the search for '@', so one in the path is not taken for the end of a
    // login. A '/' in a password must therefore be written %2F.
    rest = rest.substr(0, rest.find('/'));
    // The last '@' ends the login, so a password may hold a bare one. The first ':' splits it,
    // before decoding, so an escaped colon does not split.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view login = rest.substr(0, at);
        const std::size_t colon = login.find(':');
        std::string user;
        std::string password;
        if (!unescape(login.substr(0, colon), user) ||
            (colon != std::string_view::npos && !unescape(login.substr(colon + 1), password))) {
            return "its user or password has a broken %-escape";
        }
        // The colon is there even without a password, as Basic credentials need it.
        proxy.auth = base64(user + ":" + password);
        rest.remove_prefix(at + 1);
    }
    std::string_view host = rest;
    std::string_view port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return "its IPv6 address has no \"]\"";
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 1);
        if (!port.empty() && port[0] != ':') return "it has text after its IPv6 address";
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        // An IPv6 address without brackets is refused: "fe80::1" splits into host "fe80" and port
        // ":1", which fails the digit check, and "::1" leaves no host.
        host = rest.substr(0, colon);
        // The port keeps its colon, which tells "host:", refused below, from "host", which takes
        // the default port.
        port = rest.substr(colon);
    }
    if (host.empty()) return "it names no host";
    for (const char c : host) {
        // Without the cast, bytes above 127 could be negative and pass for control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "its host has a blank or a control character";
    }
    proxy.port = 1080;  // the port proxies are known by, when none is given
    if (!port.empty()) {
        port.remove_prefix(1);
        unsigned value = 0;
        // Five digits at most keep `value` at 99999 or less, so it cannot overflow before the
        // range check.
        if (port.empty() || port.size() > 5) return "its port must be a number from 1 to 65535";
        for (const char c : port) {
            if (c < '0' || c > '9') return "its port must be a number from 1 to 65535";
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value < 1 || value > 65535) return "its port must be a number from 1 to 65535";
        proxy.port = static_cast<std::uint16_t>(value);
    }
    proxy.host = host;
    proxy.on = true;
    return {};
}

std::string proxy_name(const Proxy& proxy) {
    // Only an IPv6 host can hold a colon here, since read_proxy cuts any other host at its first
    // one.
    const bool six = proxy.host.find(':') != std::string::npos;
    return "proxy " + (six ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

std::string without_password(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find('/', from), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < from) return std::string(url);
    const std::size_t colon = url.substr(from, at - from).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, from + colon)) + ":***" + std::string(url.substr(at));
}

bool proxy_bypassed(std::string_view no_proxy, std::string_view host) {
    while (!no_proxy.empty()) {
        const std::size_t comma = no_proxy.find(',');
        std::string_view entry = no_proxy.substr(0, comma);
        // The list moves on before the entry is judged, so `continue` below cannot loop on the
        // same entry; the last entry leaves it empty.
        no_proxy.remove_prefix(comma == std::string_view::npos ? no_proxy.size() : comma + 1);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry == "*") return true;
        // `host` comes without brackets, so an entry's are taken off to compare alike.
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        // An empty entry, as from ",," or a lone ".", would otherwise match any host name that
        // ends in a dot.
        if (entry.empty()) continue;
        if (same_nocase(host, entry)) return true;
        // A domain covers the names under it, never an address.
        in6_addr six{};
        in_addr four{};
        const std::string h(host);
        const bool address = inet_pton(AF_INET6, h.c_str(), &six) == 1 || inet_pton(AF_INET, h.c_str(), &four) == 1;
        if (!address && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            same_nocase(host.substr(host.size() - entry.size()), entry)) {
            return true;
        }
    }
    return false;
}

}  // namespace fetch
