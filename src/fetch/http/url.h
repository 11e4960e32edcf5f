#pragma once

// URLs as a run uses them, read without I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/values.h"

namespace fetch {

/// Splits an "http://" or "https://" URL into its origin and its path, which
/// points into `url` at the first "/" after the host, or is "/" when the URL
/// has none. The port is 80 (443 for "https://") when none is given;
/// otherwise the low 16 bits of the number after the first ":" that comes
/// before the path. A host in brackets is an IPv6 address; its port follows
/// the "]".
void parseurl(const char* url, Origin& origin, const char*& path);
void parseurl(const char* url, std::string& host, std::uint16_t& port, const char*& path);

/// Puts an archive's base URL in the form every URL of a run begins with:
/// "http://" or "https://", the host (a name, a dotted IPv4 address or an
/// IPv6 address in brackets), ":port" when given, and the path without a
/// "/" at its end. `text` may also be "host[:port]", for plain HTTP.
/// Returns why the text cannot be used, or an empty text when it can.
std::string normal_base(std::string_view text, std::string& base);

}  // namespace fetch
