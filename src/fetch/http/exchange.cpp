// The answer's head, body and end, from bytes alone.

#include "fetch/http/exchange.h"

namespace fetch {

void Exchange::start() {
    head_ = HeaderInfo{};
    announced_chunked_ = false;
    reset_transfer(dec_);
}

const HeaderInfo& Exchange::read_head(char* block, std::size_t got) {
    block[got] = '\0';
    head_ = scan_header(block, got);
    dec_.F_chunked = head_.http && head_.chunked_lines > 0 ? 1 : 0;
    announced_chunked_ = dec_.F_chunked != 0;
    return head_;
}

Exchange::Body Exchange::body(const char* bytes, std::size_t n, const Sink& out, TransferState& counts) {
    if (n == 0) return Body::ok;
    if (dec_.F_chunked == 0) {
        out(bytes, n);
        counts.datasize += static_cast<std::int64_t>(n);
        return Body::ok;
    }
    const std::int64_t before = dec_.datasize;
    const ChunkResult r = decode_block(dec_, bytes, n, out);
    counts.datasize += dec_.datasize - before;
    return r == ChunkResult::framing_error ? Body::broken : Body::ok;
}

Exchange::End Exchange::end(bool cut) const {
    if (chunked_incomplete(dec_)) return End::chunked_short;
    if (cut && !end_known()) return End::cut;
    return End::whole;
}

}  // namespace fetch
