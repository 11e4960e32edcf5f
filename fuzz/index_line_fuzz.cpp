// Index lines, whatever they hold: accepted names stay in the current
// directory and their URLs are escaped and still name them.

#include <cstdio>
#include <cstdlib>

#include "oracles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string why = oracles::check_index_line(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "index_line_fuzz: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
