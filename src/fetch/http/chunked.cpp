// The chunked decoder: framing held over between blocks, so that the
// output never depends on where blocks split.

#include "fetch/http/chunked.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace fetch {

namespace {

enum class Feed { more, complete, error };

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void begin_unit(TransferState& st) {
    Framing& f = st.framing;
    ++st.chunk_count;
    f.len = 0;
    f.held = 0;
    // Every size line but the first follows the CR LF that ends chunk data.
    f.skip = st.chunk_count == 1 ? 0 : 2;
    f.phase = Framing::blank;
    f.negative = false;
    f.after_cr = false;
    f.value = 0;
}

// One step of reading the size as a hexadecimal number: white space, an
// optional sign and "0x" prefix, then digits; whatever follows the digits up
// to the CR LF (an extension) is passed over.
Feed scan_size(Framing& f, unsigned char c) {
    switch (f.phase) {
    case Framing::blank:
        if (is_space(c)) return Feed::more;
        if (c == '+' || c == '-') {
            f.negative = c == '-';
            f.phase = Framing::sign;
            return Feed::more;
        }
        [[fallthrough]];
    case Framing::sign:
        if (c == '0') {
            f.phase = Framing::zero;
            return Feed::more;
        }
        if (hex_value(c) < 0) return Feed::error;  // no number at all
        break;
    case Framing::zero:
        if (c == 'x' || c == 'X') {
            f.phase = Framing::prefix;
            return Feed::more;
        }
        break;
    case Framing::prefix:
    case Framing::digits:
        break;
    case Framing::tail:
        return Feed::more;
    }
    const int d = hex_value(c);
    if (d < 0) {
        f.phase = Framing::tail;
        return Feed::more;
    }
    if (f.value > (std::numeric_limits<std::int64_t>::max() - d) / 16) return Feed::error;
    f.value = f.value * 16 + d;
    f.phase = Framing::digits;
    return Feed::more;
}

// Takes the next byte of a framing unit and says whether the unit is
// complete, broken, or needs more bytes. Every decision depends only on the
// bytes seen so far, which keeps the result independent of block splits.
Feed feed(Framing& f, unsigned char c) {
    if (f.len >= max_size_line) return Feed::error;
    const std::size_t i = f.len++;
    if (i < f.skip) return c == (i == 0 ? '\r' : '\n') ? Feed::more : Feed::error;
    // A NUL ends the search for the line's CR LF.
    if (c == '\0') return Feed::error;
    if (c == '\n' && f.after_cr) {
        const bool have_number = f.phase != Framing::blank && f.phase != Framing::sign;
        if (!have_number || (f.negative && f.value != 0)) return Feed::error;
        return Feed::complete;
    }
    f.after_cr = c == '\r';
    return scan_size(f, c);
}

}  // namespace

ChunkResult decode_block(TransferState& st, const char* buf, std::size_t n, const Sink& out, std::size_t* used) {
    Framing& f = st.framing;
    std::size_t p = 0;
    while (p < n && !st.chunk_done) {
        if (st.chunk_left > 0) {
            const std::size_t k = static_cast<std::size_t>(
                std::min<std::int64_t>(st.chunk_left, static_cast<std::int64_t>(n - p)));
            out(buf + p, k);
            st.datasize += static_cast<std::int64_t>(k);
            st.chunk_left -= static_cast<std::int64_t>(k);
            p += k;
            continue;
        }
        if (f.len == 0) begin_unit(st);
        const std::size_t unit_start = p;
        Feed r = Feed::more;
        while (p < n && r == Feed::more) r = feed(f, static_cast<unsigned char>(buf[p++]));
        if (r == Feed::error) {
            // Everything from the start of the broken framing is plain data;
            // F_chunked is cleared first so that `out` can tell it apart.
            st.F_chunked = 0;
            if (f.held > 0) out(f.hold, f.held);
            out(buf + unit_start, n - unit_start);
            st.datasize += static_cast<std::int64_t>(f.held + (n - unit_start));
            f.len = f.held = 0;
            if (used != nullptr) *used = n;
            return ChunkResult::framing_error;
        }
        if (r == Feed::complete) {
            st.chunk_left = f.value;
            st.chunk_done = f.value == 0;
            f.len = f.held = 0;
        } else {
            std::memcpy(f.hold + f.held, buf + unit_start, n - unit_start);
            f.held = f.len;
        }
    }
    if (used != nullptr) *used = p;
    return ChunkResult::ok;
}

}  // namespace fetch
