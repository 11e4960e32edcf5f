/*
 * Splits a URL into host, port and path; the path is not copied but points into the caller's
 * string, or at a literal "/" when the URL has none.
 */
#include <cstring>

#include "fetch/decimal.h"
#include "fetch/fetch.h"

namespace fetch {

void parseurl(const char* url, std::string& host, std::uint16_t& port, const char*& path) {
    const char* rest = url;
    if (std::strncmp(rest, "http://", 7) == 0) rest += 7;
    const char* slash = std::strchr(rest, '/');
    const char* path_start = slash != nullptr ? slash : rest + std::strlen(rest);
    // The search ends where the path starts, so the colon in "h/a:b" is not taken for a port.
    const void* colon = std::memchr(rest, ':', static_cast<std::size_t>(path_start - rest));
    if (colon != nullptr) {
        const char* c = static_cast<const char*>(colon);
        host.assign(rest, c);
        // Only the low 16 bits of the number count, as the port field holds.
        port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(read_decimal32(c + 1)));
    } else {
        host.assign(rest, path_start);
        port = 80;
    }
    path = *path_start != '\0' ? path_start : "/";
}

}  // namespace fetch
