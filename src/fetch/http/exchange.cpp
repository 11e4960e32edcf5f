// The answer's head, body and end, from bytes alone.

#include "fetch/http/exchange.h"

namespace fetch {

void Exchange::start(TransferState& counts) {
    head_ = HeaderInfo{};
    announced_chunked_ = false;
    st_ = &counts;
}

const HeaderInfo& Exchange::read_head(char* block, std::size_t got) {
    block[got] = '\0';
    head_ = scan_header(block, got);
    st_->F_chunked = head_.http && head_.chunked_lines > 0 ? 1 : 0;
    announced_chunked_ = st_->F_chunked != 0;
    return head_;
}

Exchange::Body Exchange::body(const char* bytes, std::size_t n, const Sink& out) {
    if (n == 0) return Body::ok;
    if (st_->F_chunked == 0) {
        out(bytes, n);
        st_->datasize += static_cast<std::int64_t>(n);
        return Body::ok;
    }
    return decode_block(*st_, bytes, n, out) == ChunkResult::framing_error ? Body::broken : Body::ok;
}

Exchange::End Exchange::end(bool cut) const {
    if (chunked_incomplete(*st_)) return End::chunked_short;
    if (cut && !end_known()) return End::cut;
    return End::whole;
}

}  // namespace fetch
