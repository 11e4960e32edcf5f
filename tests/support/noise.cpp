/*
 * Makes repeatable binary bodies, frames them as chunks and compares them, keeping no state
 * between calls.
 */
#include "support/noise.h"

#include <algorithm>

namespace testsupport {

std::string noise(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat quickly, so bits 16 to 23 are taken.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // When one body is a prefix of the other, the offset is the shorter length.
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size()
                                         << "; first difference at offset "
                                         << (diff.first - got.begin());
}

std::string chunked(const std::string& body, std::size_t piece) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // `piece` must be above zero, or `at` never advances.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::size_t len = std::min(piece, body.size() - at);
        std::string size;
        // Lowest digit first, each put in front: 7000 gives 1b58.
        for (std::size_t v = len; v > 0; v /= 16) size.insert(size.begin(), hex[v % 16]);
        out += size + "\r\n" + body.substr(at, len) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace testsupport
