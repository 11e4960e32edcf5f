#pragma once

// The name lookup of a connection's first hop.

#include <cstdint>
#include <string>
#include <vector>

#include "fetch/values.h"
#include "fetch/net/route.h"
#include "fetch/outcome.h"

namespace fetch {

/// Puts the addresses of the host `name` into `addresses`, with `port`: a
/// dotted or IPv6 address as it stands, a name looked up once per run for
/// both families, in the resolver's order. Returns why the name cannot be
/// found (a status of 0 when it could).
Outcome resolve(const std::string& name, std::uint16_t port, const Settings& settings,
                std::vector<Address>& addresses);

}  // namespace fetch
