#pragma once

// The bytes of a request: what the exchange sends, built without I/O.

#include <string>

#include "fetch/values.h"

namespace fetch {

/// Appends `origin`'s host, an IPv6 address in brackets, and ":port" when it
/// is not the scheme's own or `always_port` asks for it. Returns `out`.
std::string& append_authority(std::string& out, const Origin& origin, bool always_port);

/// Writes into `req` the exact request for `path` at `origin`; with
/// `resume`, it asks for the file from byte resume->have on, up to
/// resume->until when that is set, if the file is unchanged. With `via`, the
/// request goes to that proxy: its line names the whole URL, and the proxy's
/// credentials, if any, go with it. Without, the bytes are the archive's.
/// `keep`: the connection is to carry later requests too, and the request
/// does not ask the server to close it.
void compose_request(std::string& req, const char* path, const Origin& origin, const PartFile* resume,
                     const Proxy* via = nullptr, bool keep = false);

}  // namespace fetch
