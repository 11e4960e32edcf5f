#pragma once

// Reading a decimal number the one way the tool reads them: ports,
// lengths and ranges, saturating rather than overflowing.

#include <cstdint>
#include <string_view>

namespace fetch {

/// Reads a decimal number the way the tool reads ports and lengths: leading
/// white space skipped, an optional sign, digits up to the first other
/// character; no digits give 0 and a value out of [lo, hi] becomes the bound.
std::int64_t read_decimal(std::string_view text, std::int64_t lo, std::int64_t hi);

/// read_decimal within the signed 32-bit range (ports).
std::int32_t read_decimal32(std::string_view text);

/// read_decimal within the signed 64-bit range (lengths).
std::int64_t read_decimal64(std::string_view text);

}  // namespace fetch
