#pragma once

// One HTTP/1.1 answer read from its bytes, with no I/O: interim answers
// passed over, its head from the first block, where its body ends, its body
// passed on (decoded when chunked), and whether the connection that carried
// it can carry another. The stream above reads the socket into its own
// block and hands the bytes in; tests hand them in by any pieces they like.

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
    /// Interim answers passed over before the final one; after that many,
    /// the next is taken as final, so that a server cannot hold a run with them.
    static constexpr int most_interim = 16;
    /// Bytes after the last chunk (trailer fields and the empty line) read
    /// on a kept connection before it is given up.
    static constexpr std::size_t most_trailer = 8192;

    /// What carries the answer, which says how its end may be known.
    enum class Carrier {
        closes,  // a connection the server closes after it: read to the close
        keeps,   // a connection kept for the next request: the answer ends at its length or last chunk
        stream,  // an HTTP/2 stream: its bytes are the body and its end the answer's
    };

    /// Forgets the last answer: the next bytes begin a new one. The body's
    /// counts and the chunked decoder's state go into `counts`, which the
    /// progress line reads too, and which must outlast the answer.
    void start(TransferState& counts, Carrier carrier = Carrier::closes);

    /// True when the first block, `got` bytes of the answer so far, is ready
    /// to be read as the head: full, or `ended` by the answer's end.
    static bool head_ready(std::size_t got, bool ended) { return ended || got >= block_size; }
    /// True when the `got` bytes in `block` may be taken before the block is
    /// full, because waiting for more might wait for ever: a stream's frames
    /// come whole; on a kept connection the body may be taken as it comes,
    /// once a head has come whole (`head`: the block is the answer's first).
    bool take_early(const char* block, std::size_t got, bool head) const;

    /// Drops one whole interim answer (1xx but 101) from the start of the
    /// block: returns the bytes dropped, 0 when the block does not begin
    /// with one. The final answer is what follows.
    std::size_t drop_interim(char* block, std::size_t got);

    /// Reads the head from the first `got` bytes of `block`, which has room
    /// for a NUL after them, and decides how the body ends. Without "HTTP/"
    /// at its start the whole block is body. From now on body() takes the
    /// body's bytes.
    const HeaderInfo& read_head(char* block, std::size_t got);
    const HeaderInfo& head() const { return head_; }
    /// Where the body begins in the first block.
    std::size_t body_offset() const { return head_.http ? head_.header_len : 0; }

    /// Where the body ends.
    enum class Framing {
        to_close,  // at the connection's (or stream's) end: nothing else says where, unambiguously
        length,    // at its one sound Content-Length
        chunked,   // at its last chunk, "chunked" being its only coding
        none,      // a 204 or 304 on a kept connection: no body at all
    };
    Framing framing() const { return framing_; }

    /// Of `n` bytes after the head of a body that is not chunked, how many
    /// are the body's: all, read to the close; up to its length otherwise.
    /// Bytes past the body are no part of any answer: the connection is not
    /// kept.
    std::size_t plain(std::size_t n);
    /// Most body bytes worth reading now; -1 when up to the close.
    std::int64_t want() const;

    /// What one piece of the body came to.
    enum class Body {
        ok,      // its bytes went to the sink
        broken,  // the chunked framing broke in it: from there on the bytes are plain
    };
    /// Hands body bytes to `out`: the chunks' data when the answer is
    /// chunked, else the bytes themselves; they are counted in the datasize
    /// of the counts. What follows the last chunk is read as its trailer.
    Body body(const char* bytes, std::size_t n, const Sink& out);

    /// The body is chunked (and has not broken).
    bool chunked() const { return st_->F_chunked != 0; }
    /// The head announced chunked coding.
    bool announced_chunked() const { return announced_chunked_; }

    /// The body has ended where its framing says: nothing more is read.
    bool over() const;
    /// The last chunk has come and its trailer has not yet ended: what has
    /// arrived of it is worth handing to body(), so that the connection can
    /// be kept; it is not worth waiting for.
    bool trailing() const;
    /// The connection may carry the next request: the answer ended where
    /// its unambiguous framing says, nothing came past it, and the server
    /// does not close.
    bool reusable() const;

    /// What the answer's end shows, once the server has closed: `cut`, it
    /// closed without saying the stream was whole (no TLS close_notify).
    enum class End {
        whole,          // nothing shows the body cut short
        chunked_short,  // the last chunk never came
        cut,            // closed uncleanly, and nothing else says where the body ends
    };
    End end(bool cut) const;

 private:
    void trailer(const char* bytes, std::size_t n);

    HeaderInfo head_;
    Carrier carrier_ = Carrier::closes;
    Framing framing_ = Framing::to_close;
    bool announced_chunked_ = false;
    int interim_ = 0;             // interim answers passed over
    std::int64_t left_ = 0;       // of a body framed by its length
    bool past_ = false;           // bytes came past the answer's end
    // After the last chunk: bytes of the trailer so far, of its current
    // line, and whether its empty line has come.
    std::size_t trailer_len_ = 0;
    std::size_t line_len_ = 0;
    bool trailer_done_ = false;
    TransferState* st_ = nullptr;    // the body's counts and the chunked decoder's state
};

}  // namespace fetch
