// The archive and number of connections this binary was built with.

#include "plumfetch/archive_host.h"

namespace plumfetch {

const char* archive_host() { return PLUMFETCH_ARCHIVE_HOST; }

int connections() { return PLUMFETCH_CONNECTIONS; }

}  // namespace plumfetch
