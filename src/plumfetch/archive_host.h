#pragma once

// What the build chose: the archive and the most connections at once.

namespace plumfetch {

/// The archive server as "host" or "host:port", fixed when the tool is built.
const char* archive_host();

/// How many connections a run may have open at once, fixed when the tool is
/// built (1: one transfer at a time).
int connections();

}  // namespace plumfetch
