#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

/// `n` bytes of every value, NULs and CR LF pairs included, the same for the
/// same seed: a body handled as text, or searched for framing, comes out
/// different.
std::string noise(std::size_t n, unsigned seed);

}  // namespace testsupport
