#pragma once

#include <cstddef>
#include <cstdint>

namespace fetch {

/// What the first block of a response says about the transfer.
struct HeaderInfo {
    bool http = false;               // the block begins with "HTTP/"
    bool status_checked = false;     // a blank was found, so the status was compared
    bool status_ok = true;           // the three characters after it are "200"
    char status[4] = {};             // those characters (fewer when the text ends)
    std::size_t header_len = 0;      // bytes of header at the start of the block
    bool has_length = false;         // a "Content-Length:" line was seen
    std::int64_t content_length = 0; // its value (the last one wins)
    int chunked_lines = 0;           // "Transfer-Encoding: chunked" lines seen
};

/// The status code text that counts as success.
inline constexpr char expected_status[] = "200";

/// Scans the first `n` bytes of a response. The block is read as text that
/// ends at its first NUL byte, and nothing past `n` is read. Without "HTTP/"
/// at the start nothing else is looked at and the whole block is body; a
/// header with no end in the block is the whole block.
HeaderInfo scan_header(const char* block, std::size_t n);

}  // namespace fetch
