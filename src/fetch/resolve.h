#pragma once

#include <netinet/in.h>

namespace fetch {

/// The IPv4 address of `host`: a dotted address as it stands, a name looked
/// up once per run. Ends the process with status 3 when the name cannot be
/// found.
in_addr resolve(const char* host);

}  // namespace fetch
