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

#include "fetch/http/chunked.h"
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

    const std::size_t text_len = ::strnlen(block.get(), size);
    const bool http = text_len >= 5 && std::memcmp(block.get(), "HTTP/", 5) == 0;
    if (h.header_len > size) return "header length past the block";
    if (h.http != http) return "\"HTTP/\" decision does not match the text before the first NUL";
    if (!http) {
        if (h.header_len != 0) return "a block without \"HTTP/\" has a header";
        if (h.status_checked || !h.status_ok || h.has_length || h.chunked_lines != 0) {
            return "a block without \"HTTP/\" had its fields read";
        }
        return "";
    }
    if (h.header_len < 5) return "a header shorter than its \"HTTP/\"";
    // The status is only looked for in the text, never behind a NUL.
    if (h.status_checked && std::memchr(block.get(), ' ', text_len) == nullptr) {
        return "status checked without a blank in the text";
    }
    // The value sent back in a request lies within the header text and holds
    // nothing that could end or add a request line.
    if (!h.last_modified.empty()) {
        const char* at = h.last_modified.data();
        if (at < block.get() || at + h.last_modified.size() > block.get() + text_len) {
            return "Last-Modified value outside the header text";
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
    // What one fgets into the 1024-byte buffer gives, less its line feed: at
    // most 1023 bytes, up to the first line feed, read as text up to a NUL.
    std::string line(reinterpret_cast<const char*>(data),
                     std::min<std::size_t>(size, plumfetch::name_buffer_size - 1));
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\0'));

    if (plumfetch::unsafe_line(line.c_str())) return "";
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
