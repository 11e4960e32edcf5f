// The part file's I/O: open, write, splice from the body pipe, cut, close.

#include "fetch/file/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fetch/xio.h"

namespace fetch {

// A symlink planted at the name must not carry the bytes out of the folder,
// nor a FIFO or a device take them: a new file is made exclusively, and one
// that is there is taken only when it is a regular file itself. O_NONBLOCK
// keeps a FIFO without a reader from holding open(); O_TRUNC leaves all but
// a regular file alone, so it may come before the check.
bool FileSink::open(const char* name, bool create, bool keep_bytes) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    fd_ = -1;
    for (int tries = 0; tries < 3; ++tries) {
        if (create) {
            fd_ = ::open(name, flags | O_CREAT | O_EXCL, 0666);
            if (fd_ >= 0) return true;
            if (errno != EEXIST) return false;
        }
        fd_ = ::open(name, flags | O_NONBLOCK | (keep_bytes ? 0 : O_TRUNC));
        // Gone between the two opens: make it again.
        if (fd_ < 0 && errno == ENOENT && create) continue;
        break;
    }
    if (fd_ < 0) return false;
    struct stat st {};
    int err = 0;
    if (fstat(fd_, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (const int now = fcntl(fd_, F_GETFL); now < 0 || fcntl(fd_, F_SETFL, now & ~O_NONBLOCK) != 0) {
        err = errno;
    }
    if (err == 0) return true;
    ::close(fd_);
    fd_ = -1;
    errno = err;
    return false;
}

bool FileSink::write(const char* data, std::size_t n) { return xwrite(fd_, data, n) == 0; }

bool FileSink::seek(std::int64_t at) { return lseek(fd_, at, SEEK_SET) >= 0; }

bool FileSink::cut(std::int64_t length) { return ftruncate(fd_, length) == 0; }

bool FileSink::drain(int from, std::size_t n, char* scratch, std::size_t scratch_size) {
    int write_errno = 0;
    bool spliced = true;
    while (n > 0) {
        if (write_errno == 0 && spliced) {
            const ssize_t moved = splice(from, nullptr, fd_, nullptr, n, SPLICE_F_MOVE);
            if (moved >= 0) {
                n -= static_cast<std::size_t>(moved);
                continue;
            }
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == EINVAL) spliced = false;
            else write_errno = errno;
            continue;
        }
        const ssize_t got = read(from, scratch, std::min(n, scratch_size));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        n -= static_cast<std::size_t>(got);
        if (write_errno == 0 && xwrite(fd_, scratch, static_cast<std::size_t>(got)) < 0) write_errno = errno;
    }
    errno = write_errno;
    return write_errno == 0;
}

void FileSink::keep(const Kept& kept) { fetch::keep(fd_, kept); }

void FileSink::drop_kept() { fetch::drop_kept(fd_); }

bool FileSink::close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

void FileSink::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Bytes that pass through user space twice halve the speed on big files.
// One pipe serves every stream: it is emptied after every step.
const int* body_pipe(std::size_t size) {
    static int pipefd[2] = {-1, -1};
    if (pipefd[0] < 0 && pipe2(pipefd, O_CLOEXEC) == 0) {
        (void)fcntl(pipefd[1], F_SETPIPE_SZ, static_cast<int>(size));
    }
    return pipefd;
}

}  // namespace fetch
