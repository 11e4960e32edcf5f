#pragma once

#include <vector>

#include "fetch/fetch.h"
#include "fetch/transfer.h"

namespace fetch {

/// Puts the addresses of `origin`'s host into `addresses`, with its port: a
/// dotted or IPv6 address as it stands, a name looked up once per run for
/// both families, in the resolver's order. Returns why the name cannot be
/// found (a status of 0 when it could).
Outcome resolve(const Origin& origin, const Settings& settings, std::vector<Address>& addresses);

}  // namespace fetch
