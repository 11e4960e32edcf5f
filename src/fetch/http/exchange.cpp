// The answer's interim heads, head, framing, body and end, from bytes alone.

#include "fetch/http/exchange.h"

#include <algorithm>
#include <cstring>

namespace fetch {

namespace {

// The head alone, once it has ended: a status line without a blank would
// otherwise be judged by bytes after it, which differ with what has arrived.
HeaderInfo scan_head(const char* block, std::size_t got) {
    const HeaderInfo h = scan_header(block, got);
    return h.header_ended ? scan_header(block, h.header_len) : h;
}

}  // namespace

void Exchange::start(TransferState& counts, Carrier carrier) {
    head_ = HeaderInfo{};
    carrier_ = carrier;
    framing_ = Framing::to_close;
    announced_chunked_ = false;
    interim_ = 0;
    left_ = 0;
    past_ = false;
    trailer_len_ = line_len_ = 0;
    trailer_done_ = false;
    st_ = &counts;
}

bool Exchange::take_early(const char* block, std::size_t got, bool head) const {
    if (got == 0 || carrier_ == Carrier::closes) return false;
    if (carrier_ == Carrier::stream) return true;
    return !head || scan_header(block, got).header_ended;
}

std::size_t Exchange::drop_interim(char* block, std::size_t got) {
    if (interim_ >= most_interim) return 0;
    const HeaderInfo h = scan_head(block, got);
    if (!is_interim(h)) return 0;
    ++interim_;
    std::memmove(block, block + h.header_len, got - h.header_len);
    return h.header_len;
}

const HeaderInfo& Exchange::read_head(char* block, std::size_t got) {
    block[got] = '\0';
    // Where the head may be taken as soon as it has ended, nothing after it
    // may decide what it says.
    head_ = carrier_ == Carrier::closes ? scan_header(block, got) : scan_head(block, got);
    st_->F_chunked = head_.http && head_.chunked_lines > 0 ? 1 : 0;
    announced_chunked_ = st_->F_chunked != 0;
    // Only where the server may keep the connection does the framing end
    // the answer; elsewhere it is read to its end, as it always was. Where
    // the framing is not plain (two lengths, a length and a coding, a coding
    // but chunked alone, a length that is no plain number), the answer is
    // read to the close, so that the file gets the bytes it would get over
    // a connection of its own, and the connection is not kept.
    framing_ = Framing::to_close;
    if (carrier_ != Carrier::keeps || !head_.http || !head_.header_ended || !head_.status_checked) return head_;
    const std::string_view status(head_.status);
    if (status[0] == '1') return head_;
    if (status == "204" || status == "304") {
        // Whatever its head says of a body, it has none.
        framing_ = Framing::none;
        st_->F_chunked = 0;
        announced_chunked_ = false;
    } else if (head_.coding_lines > 0) {
        if (head_.coding_only_chunked && !head_.has_length) framing_ = Framing::chunked;
    } else if (head_.has_length && head_.length_sound) {
        framing_ = Framing::length;
        left_ = head_.content_length;
    }
    return head_;
}

std::size_t Exchange::plain(std::size_t n) {
    if (framing_ == Framing::to_close || framing_ == Framing::chunked) return n;
    std::size_t k = 0;
    if (framing_ == Framing::length) k = static_cast<std::size_t>(std::min(left_, static_cast<std::int64_t>(n)));
    left_ -= static_cast<std::int64_t>(k);
    past_ = past_ || k < n;
    return k;
}

std::int64_t Exchange::want() const {
    if (framing_ == Framing::length) return left_;
    if (framing_ == Framing::none) return 0;
    return -1;
}

Exchange::Body Exchange::body(const char* bytes, std::size_t n, const Sink& out) {
    if (n == 0) return Body::ok;
    if (st_->F_chunked == 0) {
        out(bytes, n);
        st_->datasize += static_cast<std::int64_t>(n);
        return Body::ok;
    }
    std::size_t used = n;
    if (decode_block(*st_, bytes, n, out, &used) == ChunkResult::framing_error) return Body::broken;
    if (used < n) trailer(bytes + used, n - used);
    return Body::ok;
}

// The trailer after the last chunk: field lines up to an empty one. Only a
// kept connection cares where it ends; a huge one is not waited for.
void Exchange::trailer(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (trailer_done_ || trailer_len_ >= most_trailer) {
            past_ = true;
            return;
        }
        ++trailer_len_;
        const char c = bytes[i];
        if (c == '\n') {
            trailer_done_ = line_len_ == 0;
            line_len_ = 0;
        } else if (c != '\r') {
            ++line_len_;
        }
    }
}

bool Exchange::over() const {
    switch (framing_) {
        case Framing::length:
            return left_ == 0;
        case Framing::none:
            return true;
        case Framing::chunked:
            return st_->chunk_done;
        case Framing::to_close:
            break;
    }
    return false;
}

bool Exchange::trailing() const {
    return framing_ == Framing::chunked && st_->chunk_done && !trailer_done_ && !past_;
}

bool Exchange::reusable() const {
    if (carrier_ != Carrier::keeps || framing_ == Framing::to_close || head_.closes || past_ || !over()) return false;
    return framing_ != Framing::chunked || trailer_done_;
}

Exchange::End Exchange::end(bool cut) const {
    if (chunked_incomplete(*st_)) return End::chunked_short;
    // Without a clean close, only what the head said of the body's end
    // tells a whole body from a cut one.
    const bool end_known = announced_chunked_ || (head_.http && head_.has_length && head_.length_sound);
    if (cut && !end_known) return End::cut;
    return End::whole;
}

}  // namespace fetch
