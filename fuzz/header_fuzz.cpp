// The first block of a response, whatever the server sends: the header scan
// stays inside the block's bytes and says a sane header length.

#include <cstdio>
#include <cstdlib>

#include "oracles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > oracles::block_size) return -1;  // not a block the tool can receive
    const std::string why = oracles::check_header_block(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "header_fuzz: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
