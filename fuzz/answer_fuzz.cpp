// One answer, whatever the server sends: the exchange frames it the same in
// any pieces, a kept connection never gives the file other bytes than a
// connection of its own, and the judge takes only the range asked for.

#include <cstdio>
#include <cstdlib>

#include "oracles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 2 + 3 * oracles::block_size) return -1;  // a first block and a little more
    const std::string why = oracles::check_answer(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "answer_fuzz: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
