#pragma once

// A proxy as the environment names it: its URL, the hosts that bypass it,
// and the URL as it may be shown.

#include <string>
#include <string_view>

#include "fetch/values.h"

namespace fetch {

/// Reads a proxy's URL, "http://[user[:password]@]host[:port][/]" (the
/// scheme may be left out; the port is 1080 when none is given), into
/// `proxy`. Returns why it cannot be used, or an empty text when it can.
std::string read_proxy(std::string_view url, Proxy& proxy);

/// How messages name the proxy: "proxy HOST:PORT", an IPv6 host in brackets.
std::string proxy_name(const Proxy& proxy);

/// `url` as it may be shown: a password in it becomes "***".
std::string without_password(std::string_view url);

/// True when the comma-separated list `no_proxy` names `host` (an IPv6
/// address without brackets): the host itself, a domain it is under, or
/// "*". Names are compared without case; an address only as a whole.
bool proxy_bypassed(std::string_view no_proxy, std::string_view host);

}  // namespace fetch
