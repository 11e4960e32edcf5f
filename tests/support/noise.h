#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

/// `n` bytes of every value, NULs and CR LF pairs included, the same for the
/// same seed: a body handled as text, or searched for framing, comes out
/// different.
std::string noise(std::size_t n, unsigned seed);

/// `body` in chunked transfer coding, in chunks of `piece` bytes (the last
/// may be shorter), ended by the zero-size chunk.
std::string chunked(const std::string& body, std::size_t piece);

// Compares two bodies; a mismatch names the sizes and the first differing
// offset instead of dumping kilobytes of binary.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

}  // namespace testsupport
