// Whole reads and writes.

#include "fetch/xio.h"

#include <unistd.h>

#include <cerrno>

namespace fetch {

namespace {

bool transient(int err) { return err == EINTR || err == EAGAIN; }

}  // namespace

int xwrite(int fd, const void* buf, std::size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (transient(errno)) continue;
            // errno is still the one write() set; bytes written before the failure stay written.
            return -1;
        }
        // A short write is normal: if 4 of 10 bytes go out, the next turn offers the remaining 6.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

ssize_t xread(int fd, void* buf, std::size_t n) {
    char* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (transient(errno)) continue;
            return -1;
        }
        // End of stream: with 100 bytes asked for and 60 delivered, the caller gets 60, not an
        // error.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace fetch
