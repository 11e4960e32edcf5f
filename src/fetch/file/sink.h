#pragma once

// The file an answer's body goes into, as a sink: opened by the part
// file's rules, written at its offset or spliced into from a pipe, cut, and
// keeping its record. The stream decides; the sink does the file's I/O and
// says when it failed, with errno.

#include <cstddef>
#include <cstdint>

#include "fetch/file/record.h"

namespace fetch {

class FileSink {
 public:
    /// Opens `name` for writing. `create`: made when missing (a piece's
    /// file is there already). `keep_bytes`: what it holds stays until the
    /// answer shows whether it does; otherwise it is emptied as it opens,
    /// which spares the disk a write of the old length at close. Never
    /// through a symlink, and only a regular file: anything else at the
    /// name is left as it is. False, with errno, when it cannot be opened
    /// (EINVAL: something other than a regular file is there).
    bool open(const char* name, bool create, bool keep_bytes);
    bool is_open() const { return fd_ >= 0; }

    bool write(const char* data, std::size_t n);  // at its offset, all of it
    bool seek(std::int64_t at);
    bool cut(std::int64_t length);                // ftruncate

    /// Moves `n` bytes waiting in the pipe `from` into the file without
    /// passing them through the process; copies them through `scratch`
    /// where the file refuses. False, with errno, when the file cannot take
    /// them: the pipe is emptied all the same, for it serves every stream.
    bool drain(int from, std::size_t n, char* scratch, std::size_t scratch_size);

    void keep(const Kept& kept);  // puts its record on it
    void drop_kept();             // takes its record off

    /// Closes it; false, with errno, when the close failed: its bytes may
    /// never have reached the disk.
    bool close();
    /// Closes it when a failure is reported already.
    void abandon();

 private:
    int fd_ = -1;
};

/// The pipe that plain bodies pass through on their way from a socket to a
/// file. Made once; {-1, -1} when it cannot be.
const int* body_pipe(std::size_t size);

}  // namespace fetch
