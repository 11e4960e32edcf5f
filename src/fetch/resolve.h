#pragma once

#include <netinet/in.h>

#include "fetch/fetch.h"
#include "fetch/transfer.h"

namespace fetch {

/// Puts the IPv4 address of `host` into `addr`: a dotted address as it
/// stands, a name looked up once per run. Returns why the name cannot be
/// found (a status of 0 when it could).
Outcome resolve(const char* host, const Settings& settings, in_addr& addr);

}  // namespace fetch
