#pragma once

// One HTTP/1.1 answer read from its bytes, with no I/O: its head from the
// first block, its body passed on (decoded when chunked), and what its end
// shows of the body. The stream above reads the socket into its own block
// and hands the bytes in; tests hand them in by any pieces they like.

#include <cstddef>
#include <cstdint>

#include "fetch/http/chunked.h"
#include "fetch/http/header.h"
#include "fetch/transfer_state.h"

namespace fetch {

class Exchange {
 public:
    /// The status line and header must fit in the answer's first block.
    static constexpr std::size_t block_size = 16384;

    /// Forgets the last answer: the next bytes begin a new one. The body's
    /// counts and the chunked decoder's state go into `counts`, which the
    /// progress line reads too, and which must outlast the answer.
    void start(TransferState& counts);

    /// True when the first block, `got` bytes of the answer so far, is
    /// ready to be read as the head: full, or `ended` by the answer's end.
    static bool head_ready(std::size_t got, bool ended) { return ended || got >= block_size; }

    /// Reads the head from the first `got` bytes of `block`, which has room
    /// for a NUL after them. Without "HTTP/" at its start the whole block is
    /// body. From now on body() takes the body's bytes.
    const HeaderInfo& read_head(char* block, std::size_t got);
    const HeaderInfo& head() const { return head_; }
    /// Where the body begins in the first block.
    std::size_t body_offset() const { return head_.http ? head_.header_len : 0; }

    /// What one piece of the body came to.
    enum class Body {
        ok,      // its bytes went to the sink
        broken,  // the chunked framing broke in it: from there on the bytes are plain
    };
    /// Hands body bytes to `out`: the chunks' data when the answer is
    /// chunked, else the bytes themselves; they are counted in the datasize
    /// of the counts.
    Body body(const char* bytes, std::size_t n, const Sink& out);

    /// The body is chunked (and has not broken).
    bool chunked() const { return st_->F_chunked != 0; }
    /// The head announced chunked coding.
    bool announced_chunked() const { return announced_chunked_; }
    /// A length or the chunked coding tells where the body ends.
    bool end_known() const { return announced_chunked_ || (head_.http && head_.has_length); }

    /// What the answer's end shows, once the server has closed: `cut`, it
    /// closed without saying the stream was whole (no TLS close_notify).
    enum class End {
        whole,          // nothing shows the body cut short
        chunked_short,  // the last chunk never came
        cut,            // closed uncleanly, and nothing else says where the body ends
    };
    End end(bool cut) const;

 private:
    HeaderInfo head_;
    bool announced_chunked_ = false;
    TransferState* st_ = nullptr;    // the body's counts and the chunked decoder's state
};

}  // namespace fetch
