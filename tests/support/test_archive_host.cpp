#include <cstdlib>

#include "plumfetch/archive_host.h"

namespace plumfetch {

// The test copy of the tool is pointed at a server whose port is only known
// when the test runs.
const char* archive_host() {
    const char* host = std::getenv("PLUMFETCH_TEST_ARCHIVE");
    return host != nullptr ? host : "127.0.0.1:9";
}

// Tests compare runs with the built number of connections and with one.
int connections() {
    const char* n = std::getenv("PLUMFETCH_TEST_CONNECTIONS");
    return n != nullptr ? std::atoi(n) : PLUMFETCH_CONNECTIONS;
}

}  // namespace plumfetch
