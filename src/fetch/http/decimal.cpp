// Decimal numbers read with saturation.

#include "fetch/http/decimal.h"

#include <limits>

namespace fetch {

namespace {

// Compares with fixed characters, so neither the locale nor a negative char matters, as either
// could with isspace.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int64_t read_decimal(std::string_view text, std::int64_t lo, std::int64_t hi) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end && is_space(*p)) ++p;
    bool negative = false;
    // At most one sign is taken: "+-5" stops at the second one and gives 0.
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // Accumulate toward the sign so that the lower bound is reachable.
    std::int64_t value = 0;
    bool saturated = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (saturated) continue;
        const int digit = *p - '0';
        if (negative) {
            if (value < (lo + digit) / 10) saturated = true;
            else value = value * 10 - digit;
        } else {
            // Tested before multiplying, so the product cannot overflow. With hi 2147483647 and
            // value 214748364, a 7 still fits (2147483640 / 10 is 214748364), while an 8 lowers
            // the limit to 214748363 and saturates.
            if (value > (hi - digit) / 10) saturated = true;
            else value = value * 10 + digit;
        }
    }
    // Here value holds just the digits before the one that did not fit, so the sign picks the
    // bound.
    if (saturated) return negative ? lo : hi;
    return value;
}

std::int32_t read_decimal32(std::string_view text) {
    // The bounds passed keep the result within 32 bits, so the cast loses nothing.
    return static_cast<std::int32_t>(read_decimal(text, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

std::int64_t read_decimal64(std::string_view text) {
    return read_decimal(text, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
}

}  // namespace fetch
