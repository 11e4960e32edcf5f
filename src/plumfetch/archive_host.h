#pragma once

namespace plumfetch {

/// The archive server as "host" or "host:port", fixed when the tool is built.
const char* archive_host();

}  // namespace plumfetch
