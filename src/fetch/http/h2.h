#pragma once

// HTTP/2 without I/O: one client session over nghttp2, bytes in and bytes
// out. Each stream's answer comes out as an HTTP/1.1-shaped head (the few
// fields the run reads) followed by its body's bytes, so that the one
// reading of heads and the one judge of ranged answers serve both
// protocols alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fetch/values.h"

using nghttp2_session = struct nghttp2_session;

namespace fetch {

/// Flow-control windows the session opens to the server: the connection's
/// and each stream's. A stream's window is what the server may send before
/// it hears from us again, so it must exceed a round trip's worth of the
/// path (bandwidth x delay); anything smaller caps a big file below the
/// link's rate. The bytes are written to their files as they come, so the
/// windows cost no memory here.
inline constexpr std::int32_t h2_stream_window = 32 << 20;
inline constexpr std::int32_t h2_connection_window = (1U << 31) - 1 - 65535;

/// True when libnghttp2 can be loaded (it is, at the first call): only then
/// is HTTP/2 offered.
bool h2_available();

class H2Session {
 public:
    /// What ended a stream before its answer ended.
    enum class Fault : std::uint8_t {
        none,
        reset,   // the server reset it (RST_STREAM, `code`)
        broken,  // its answer, or the connection's bytes, broke HTTP/2: the session reset it
        gone,    // the server went away (GOAWAY) before it was answered in full
        lost,    // the connection was lost
    };

    /// How a stream's answer stands.
    struct Inbox {
        std::string bytes;          // its head, then its body, not yet taken
        std::size_t taken = 0;      // of `bytes`
        bool headed = false;        // its final head is in `bytes` (or was taken)
        bool ended = false;         // its body ended whole (END_STREAM)
        bool reset = false;         // it was reset or lost before it ended
        std::uint32_t code = 0;     // the reset's error code
        Fault fault = Fault::none;  // what reset it
        // The head's fields, gathered until the head ends.
        std::string status;
        std::string fields;
    };

    H2Session() = default;
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    /// Makes the session and queues the preface and settings; false when
    /// nghttp2 cannot be set up.
    bool start();

    /// Queues a GET of `path` at `origin`, for the rest of a file from
    /// resume->have (up to resume->until) If-Range its validator when
    /// `resume` is given. The stream's id, or -1.
    std::int32_t ask(const Origin& origin, const char* path, const PartFile* resume);

    /// Takes bytes from the server; false when the connection can no longer
    /// be used (a protocol error): every open stream is then reset.
    bool feed(const char* data, std::size_t n);
    /// The next bytes to send, empty when there are none: valid until the
    /// next call. Once the session has nothing left to do (see closing()),
    /// every open stream is reset.
    std::string_view output();
    /// Tells the server the session is done (GOAWAY), to be sent next.
    void goodbye();
    /// The server has closed the connection, or it failed: every stream not
    /// ended is reset.
    void lost();

    /// The stream's answer so far; null for an id it does not know.
    Inbox* inbox(std::int32_t id);
    const Inbox* inbox(std::int32_t id) const;
    /// What ended the stream before its answer ended, as one line ending in
    /// a line feed: "stream reset by the server (REFUSED_STREAM)", "answer
    /// broke HTTP/2", "the server went away (GOAWAY NO_ERROR)"; empty when
    /// it has not so ended, or its connection was lost.
    std::string why(std::int32_t id) const;
    /// Forgets the stream; one not yet ended is cancelled (RST_STREAM).
    void drop(std::int32_t id);

    /// Streams open now (asked and not yet dropped).
    int streams() const { return static_cast<int>(inboxes_.size()); }
    /// The most streams the server takes at once.
    int server_limit() const;
    /// The server has said it goes away (GOAWAY), or the session ended: no
    /// new stream goes on it.
    bool closing() const { return closing_; }
    /// The session has bytes to send.
    bool wants_write() const;

 private:
    friend struct H2Callbacks;
    bool over() const;
    void head_ended(Inbox& in);
    void lost(Fault fault);

    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, Inbox> inboxes_;
    bool closing_ = false;
    // The server's GOAWAY, once it has sent one: the last stream it acts on
    // and why it goes.
    bool gone_ = false;
    std::int32_t gone_last_ = 0;
    std::uint32_t gone_code_ = 0;
    bool broken_ = false;  // the session ended the connection for bytes that broke HTTP/2
};

}  // namespace fetch
