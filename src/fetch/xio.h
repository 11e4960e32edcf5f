#pragma once

// Reads and writes of a whole count, retried across EINTR and EAGAIN.

#include <sys/types.h>

#include <cstddef>

namespace fetch {

/// Writes all `n` bytes to `fd`, retrying after EAGAIN and EINTR.
/// Returns 0 when everything is written, -1 on any other error.
int xwrite(int fd, const void* buf, std::size_t n);

/// Reads until `n` bytes have arrived or the stream ends, retrying after
/// EAGAIN and EINTR. Returns the count read (less than `n` only at the end of
/// the stream) or -1 on any other error, dropping what was read.
ssize_t xread(int fd, void* buf, std::size_t n);

}  // namespace fetch
