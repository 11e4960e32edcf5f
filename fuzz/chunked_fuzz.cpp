// The chunked decoder against itself: one block and other splits of the same
// body give the same decision, end state, bytes and datasize.

#include <cstdio>
#include <cstdlib>

#include "oracles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > oracles::max_body + 1) return -1;  // seed byte and a body of a few blocks at most
    const std::string why = oracles::check_chunked(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "chunked_fuzz: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
