#pragma once

// The properties the fuzz targets check, kept apart from libFuzzer so that
// the unit tests can replay the inputs that once broke them. Each check
// returns "" when the input passes, or what went wrong.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/file/judge.h"
#include "fetch/http/chunked.h"
#include "fetch/http/exchange.h"
#include "fetch/http/header.h"
#include "plumfetch/run_state.h"
#include "plumfetch/walk.h"

namespace oracles {

// ---- the first block of a response -----------------------------------

inline constexpr std::size_t block_size = 16384;  // the tool's first read is at most this long

// The block is copied to a heap buffer of exactly its size, with no NUL
// after it, so that ASan stops any read past its end.
inline std::string check_header_block(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> block(new char[size]);
    if (size > 0) std::memcpy(block.get(), data, size);

    const fetch::HeaderInfo h = fetch::scan_header(block.get(), size);

    const bool http = size >= 5 && std::memcmp(block.get(), "HTTP/", 5) == 0;
    if (h.header_len > size) return "header length past the block";
    if (h.http != http) return "\"HTTP/\" decision does not match the block's start";
    if (!http) {
        if (h.header_len != 0) return "a block without \"HTTP/\" has a header";
        if (h.status_checked || !h.status_ok || h.has_length || h.chunked_lines != 0) {
            return "a block without \"HTTP/\" had its fields read";
        }
        return "";
    }
    if (h.header_len < 5) return "a header shorter than its \"HTTP/\"";
    if (h.status_checked && std::memchr(block.get(), ' ', size) == nullptr) {
        return "status checked without a blank in the block";
    }
    // The head ends at an empty line, whatever bytes (NULs too) come before.
    if (h.header_ended) {
        const std::string_view head(block.get(), h.header_len);
        if (!head.ends_with("\n\n") && !head.ends_with("\r\n\r\n")) return "a head that ends at no empty line";
    }
    // The value sent back in a request lies within the header text and holds
    // nothing that could end or add a request line.
    if (!h.last_modified.empty()) {
        const char* at = h.last_modified.data();
        if (at < block.get() || at + h.last_modified.size() > block.get() + h.header_len) {
            return "Last-Modified value outside the head";
        }
        if (!fetch::sendable(h.last_modified)) return "a Last-Modified value that cannot be sent back";
    }
    // Dates from the server are read without reading past their text.
    std::int64_t when = 0;
    (void)fetch::parse_http_date(h.last_modified, when);
    (void)fetch::parse_http_date(h.date, when);
    const fetch::ContentRange& r = h.range;
    if (r.kind == fetch::ContentRange::bytes &&
        (r.first < 0 || r.last < r.first || (r.complete >= 0 && r.last >= r.complete))) {
        return "a Content-Range read as a range it does not hold";
    }
    return "";
}

// ---- the chunked decoder ---------------------------------------------

inline constexpr std::size_t max_body = 64 * 1024;   // a few blocks of the tool's 16 KiB
inline constexpr std::size_t bytewise_limit = 2048;  // bodies fed a byte at a time up to this

struct ChunkedOutcome {
    std::string file;
    std::int64_t datasize = 0;
    bool framing_error = false;
    bool incomplete = false;
};

// Feeds the body in blocks of the given sizes the way a transfer does:
// through the decoder while it is chunked, appended plain once it is not.
// Every block is an exactly-sized heap copy, so ASan sees a read past it.
inline ChunkedOutcome feed_chunked(const std::uint8_t* body, const std::vector<std::size_t>& blocks) {
    static fetch::TransferState st;  // holds a 4 KiB buffer; keep it off the stack
    fetch::reset_transfer(st);
    st.F_chunked = 1;
    ChunkedOutcome o;
    const fetch::Sink sink = [&o](const char* p, std::size_t n) { o.file.append(p, n); };
    std::size_t at = 0;
    for (std::size_t len : blocks) {
        std::unique_ptr<char[]> block(new char[len]);
        std::memcpy(block.get(), body + at, len);
        at += len;
        if (st.F_chunked != 0) {
            if (fetch::decode_block(st, block.get(), len, sink) == fetch::ChunkResult::framing_error) {
                o.framing_error = true;
            }
        } else {
            o.file.append(block.get(), len);
            st.datasize += static_cast<std::int64_t>(len);
        }
    }
    o.datasize = st.datasize;
    o.incomplete = fetch::chunked_incomplete(st);
    return o;
}

inline std::string differs(const ChunkedOutcome& whole, const ChunkedOutcome& split,
                           const char* how) {
    const char* diff = nullptr;
    if (split.framing_error != whole.framing_error) diff = "framing-error decision";
    else if (split.incomplete != whole.incomplete) diff = "complete/incomplete state";
    else if (split.file != whole.file) diff = "output bytes";
    else if (split.datasize != whole.datasize) diff = "datasize";
    if (diff == nullptr) return "";
    return std::string(how) + " split differs from one block in its " + diff;
}

// Input: one seed byte that picks the random splits, then the body. The
// decoder writes bytes from a broken framing on as plain data, so any body,
// chunked as claimed or not, must come out the same whatever the splits.
inline std::string check_chunked(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size - 1 > max_body) return "";
    const std::uint8_t seed = data[0];
    const std::uint8_t* body = data + 1;
    const std::size_t n = size - 1;

    const ChunkedOutcome whole = feed_chunked(body, {n});
    if (whole.datasize != static_cast<std::int64_t>(whole.file.size())) {
        return "datasize is not the number of bytes written";
    }
    if (whole.framing_error && whole.incomplete) return "a body gone plain still counts as unfinished";

    // Random block sizes; the seed bounds them so that both tiny blocks (cuts
    // inside every framing) and long ones (cuts inside data) occur.
    std::minstd_rand rng(seed + 1u);
    const std::size_t longest = std::size_t{1} << (seed % 12);
    std::vector<std::size_t> blocks;
    for (std::size_t left = n; left > 0;) {
        const std::size_t len = std::min<std::size_t>(left, 1 + rng() % longest);
        blocks.push_back(len);
        left -= len;
    }
    std::string why = differs(whole, feed_chunked(body, blocks), "random");
    if (why.empty() && n <= bytewise_limit) {
        why = differs(whole, feed_chunked(body, std::vector<std::size_t>(n, 1)), "byte-by-byte");
    }
    return why;
}

// ---- one answer, as the exchange frames it ----------------------------

struct AnswerRead {
    std::string status;  // the status the head carried; "-" without a head
    std::string body;    // what went to the file
    std::int64_t datasize = 0;
    int broken = 0;      // pieces in which the chunked framing broke
    fetch::Exchange::End end = fetch::Exchange::End::whole;
    fetch::Exchange::Framing framing = fetch::Exchange::Framing::to_close;
    bool kept = false;   // the connection could carry the next answer: reusable, nothing left unread
};

// Reads `answer` as a stream does, `piece` bytes arriving at a time: the
// first block filled up to its size or the answer's end (or, where the
// carrier allows, taken early), interim answers passed over, then the body
// as far as its framing says and, after a last chunk, what has arrived of
// its trailer. The answer's end is the connection's close; `cut`: one
// without TLS close_notify.
inline AnswerRead read_answer(const std::string& answer, std::size_t piece, bool cut,
                              fetch::Exchange::Carrier carrier) {
    using fetch::Exchange;
    static Exchange ex;  // large: kept off the stack
    static fetch::TransferState counts;
    std::unique_ptr<char[]> block(new char[Exchange::block_size + 1]);
    fetch::reset_transfer(counts);
    ex.start(counts, carrier);
    std::size_t at = 0;
    std::size_t got = 0;
    for (;;) {
        const bool ended = at == answer.size();
        if (Exchange::head_ready(got, ended) || ex.take_early(block.get(), got, true)) {
            bool interim = false;
            while (const std::size_t k = ex.drop_interim(block.get(), got)) {
                got -= k;
                interim = true;
            }
            if (!interim || ended) break;
            if (ex.take_early(block.get(), got, true)) continue;
        }
        const std::size_t n = std::min({piece, Exchange::block_size - got, answer.size() - at});
        std::memcpy(block.get() + got, answer.data() + at, n);
        got += n;
        at += n;
    }
    AnswerRead r;
    const fetch::HeaderInfo& h = ex.read_head(block.get(), got);
    r.status = h.http ? h.status : "-";
    r.framing = ex.framing();
    const fetch::Sink sink = [&r](const char* p, std::size_t n) { r.body.append(p, n); };
    const auto take = [&](const char* p, std::size_t n) {
        if (!ex.chunked()) {
            n = ex.plain(n);
            r.body.append(p, n);
            counts.datasize += static_cast<std::int64_t>(n);
        } else if (ex.body(p, n, sink) == Exchange::Body::broken) {
            ++r.broken;
        }
    };
    take(block.get() + ex.body_offset(), got - ex.body_offset());
    while (at < answer.size() && !ex.over()) {
        std::size_t n = std::min(piece, answer.size() - at);
        if (const std::int64_t want = ex.want(); want >= 0) n = std::min(n, static_cast<std::size_t>(want));
        take(answer.data() + at, n);
        at += n;
    }
    for (; at < answer.size() && ex.trailing(); at += std::min(piece, answer.size() - at)) {
        take(answer.data() + at, std::min(piece, answer.size() - at));
    }
    r.datasize = counts.datasize;
    r.end = ex.end(cut);
    r.kept = ex.reusable() && at == answer.size();
    return r;
}

inline std::string differs(const AnswerRead& a, const AnswerRead& b) {
    if (a.status != b.status) return "status";
    if (a.body != b.body) return "body";
    if (a.datasize != b.datasize) return "datasize";
    if ((a.broken > 0) != (b.broken > 0)) return "broken framing";
    if (a.end != b.end) return "end";
    if (a.framing != b.framing) return "framing";
    if (a.kept != b.kept) return "kept connection";
    return "";
}

// Input: a byte that picks the pieces' size, a byte that picks the ranged
// request the head is judged against, then the answer. Whatever its bytes,
// an answer reads the same in any pieces; a kept connection gives the file
// what a connection of its own gives, or the start of it where its length
// or its last chunk ends it, and keeps the connection only where the
// framing said so unambiguously; the judge takes a range only when the head
// says it is exactly the one asked for.
inline std::string check_answer(const std::uint8_t* data, std::size_t size) {
    using fetch::Exchange;
    if (size < 2) return "";
    const std::size_t piece = 1 + data[0] * 37u % 1500u;
    const std::uint8_t how = data[1];
    const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);
    for (const Exchange::Carrier carrier : {Exchange::Carrier::closes, Exchange::Carrier::keeps}) {
        const AnswerRead whole = read_answer(answer, answer.size() + 1, false, carrier);
        if (whole.datasize != static_cast<std::int64_t>(whole.body.size())) return "datasize is not the bytes written";
        const std::string why = differs(whole, read_answer(answer, piece, false, carrier));
        if (!why.empty()) return "read in pieces, the answer differs in its " + why;
    }
    const AnswerRead own = read_answer(answer, answer.size() + 1, false, Exchange::Carrier::closes);
    const AnswerRead kept = read_answer(answer, answer.size() + 1, false, Exchange::Carrier::keeps);
    if (own.kept) return "a connection the server closes kept";
    if (kept.body.size() > own.body.size() || own.body.compare(0, kept.body.size(), kept.body) != 0) {
        return "a kept connection gave bytes its own connection would not";
    }
    if (kept.framing == Exchange::Framing::to_close && kept.body != own.body) {
        return "read to the close, a kept connection gave other bytes";
    }
    if (kept.kept && kept.framing == Exchange::Framing::to_close) return "kept a connection read to its close";

    // The judge of ranged answers, against the head this answer brought.
    std::unique_ptr<char[]> block(new char[Exchange::block_size + 1]);
    const std::size_t n = std::min(answer.size(), Exchange::block_size);
    std::memcpy(block.get(), answer.data(), n);
    const fetch::HeaderInfo h = fetch::scan_header(block.get(), n);
    fetch::RangeAsked asked;
    asked.first = how & 0x0f;
    asked.end = (how & 0x10) != 0 ? -1 : asked.first + 1 + (how >> 5);
    asked.complete = (how & 0x80) != 0 ? -1 : 100;
    asked.validator = "Tue, 15 Dec 2026 09:00:00 GMT";
    asked.value_needed = (how & 0x40) != 0;
    if (fetch::judge_range(h, asked) == fetch::RangeFit::fits) {
        const fetch::ContentRange& r = h.range;
        const std::int64_t end = asked.end >= 0 ? asked.end : r.complete;
        if (!fetch::has_status(h, "206") || r.kind != fetch::ContentRange::bytes || h.range_lines != 1 ||
            h.multipart || h.coding_lines != 0 || !h.header_ended) {
            return "a range taken from a head that is no single plain range";
        }
        if (r.first != asked.first || r.last != end - 1 || r.complete < 0 ||
            (asked.complete >= 0 && r.complete != asked.complete)) {
            return "a range taken that is not the one asked for";
        }
        if (h.has_length && (!h.length_sound || h.content_length != end - asked.first)) {
            return "a range taken whose length is not its span";
        }
        if (asked.value_needed && h.last_modified != asked.validator) return "a range taken of another version";
    }
    return "";
}

// ---- index lines ------------------------------------------------------

inline constexpr char url_prefix[] = "http://127.0.0.1:8080/Ab12Cd/";

inline bool must_escape(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || std::strchr("\"#%<>?[\\]^`{|}", c) != nullptr;
}

inline int upper_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the tool writes
}

inline bool leaves_directory(const std::string& line) {
    if (line.empty() || line[0] == '/') return true;
    for (std::size_t at = 0;;) {
        const std::size_t slash = line.find('/', at);
        const std::size_t len = slash == std::string::npos ? std::string::npos : slash - at;
        if (std::string_view(line).substr(at, len) == "..") return true;
        if (slash == std::string::npos) return false;
        at = slash + 1;
    }
}

// Whatever the bytes, a line that the walk accepts names a file inside the
// current directory, and its URL carries no byte that could break or alter
// the request line while still naming that file.
inline std::string check_index_line(const std::uint8_t* data, std::size_t size) {
    // What one read of an index line gives, less its line feed: at most 1023
    // bytes, up to the first line feed, every byte counted.
    std::string line(reinterpret_cast<const char*>(data),
                     std::min<std::size_t>(size, plumfetch::name_buffer_size - 1));
    line = line.substr(0, line.find('\n'));

    if (plumfetch::unsafe_line(line)) return "";
    // The file system would see the name cut at the NUL: another file.
    if (line.find('\0') != std::string::npos) return "accepted a name with a NUL";
    if (leaves_directory(line)) return "accepted a name that leaves the directory";

    const std::string_view prefix(url_prefix);
    std::size_t escaped_len = prefix.size();
    for (unsigned char c : line) escaped_len += must_escape(c) ? 3 : 1;

    char url[plumfetch::name_buffer_size];
    if (!plumfetch::compose_file_url(url, url_prefix, line.c_str())) {
        return escaped_len < sizeof url ? "refused a URL that fits" : "";
    }
    const std::string_view out(url, ::strnlen(url, sizeof url));
    if (out.size() == sizeof url) return "URL not terminated";
    if (out.size() != escaped_len) return "URL length is not the escaped length";
    if (out.substr(0, prefix.size()) != prefix) return "URL lost its prefix";

    std::string back(prefix);
    for (std::size_t i = prefix.size(); i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '%') {
            const int hi = i + 1 < out.size() ? upper_hex_digit(out[i + 1]) : -1;
            const int lo = i + 2 < out.size() ? upper_hex_digit(out[i + 2]) : -1;
            if (hi < 0 || lo < 0) return "'%' not followed by two upper-case hex digits";
            back.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            continue;
        }
        if (must_escape(c)) return "raw byte in the request target";
        back.push_back(static_cast<char>(c));
    }
    if (back != std::string(prefix) + line) return "unescaping does not give the line back";
    return "";
}

}  // namespace oracles
