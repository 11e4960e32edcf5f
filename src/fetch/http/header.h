#pragma once

// What an answer's first block says, scanned without I/O: its status, its
// length, its coding, its range and its validator.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fetch {

/// What a "Content-Range:" line says.
struct ContentRange {
    enum Kind { none, unreadable, bytes, unsatisfied } kind = none;
    std::int64_t first = 0;     // "bytes first-last/complete"
    std::int64_t last = 0;
    std::int64_t complete = -1; // the whole file's length; -1 for "*"
};

/// Longest Last-Modified value kept: real ones are 29 characters.
constexpr std::size_t max_validator = 128;

/// True when `value` can go back to the server in a header line as it came:
/// not empty, at most max_validator bytes, no control byte but tab.
bool sendable(std::string_view value);

/// What the first block of a response says about the transfer.
struct HeaderInfo {
    bool http = false;               // the block begins with "HTTP/"
    bool status_checked = false;     // a blank was found, so the status was compared
    bool status_ok = true;           // the three characters after it are "200"
    char status[4] = {};             // those characters (fewer when the text ends)
    std::size_t header_len = 0;      // bytes of header at the start of the block
    bool header_ended = false;       // the empty line that ends the header is in the block
    bool has_length = false;         // a "Content-Length:" line was seen
    std::int64_t content_length = 0; // its value (the last one wins)
    // Every "Content-Length:" line holds the same plain decimal number, of
    // at most 18 digits: a length that can end an answer on a kept connection.
    bool length_sound = true;
    int chunked_lines = 0;           // "Transfer-Encoding: chunked" lines seen
    int coding_lines = 0;            // "Transfer-Encoding:" lines of any coding
    bool coding_only_chunked = false; // the one "Transfer-Encoding:" line says "chunked" and nothing else
    int range_lines = 0;             // "Content-Range:" lines seen
    bool multipart = false;          // a "Content-Type:" of multipart/ (byteranges, say)
    bool has_last_modified = false;  // a "Last-Modified:" line was seen, sendable or not
    // The value of the last "Last-Modified:" line, blanks around it dropped;
    // empty when there was none or it held a control byte or was too long
    // to send back safely. Points into the block.
    std::string_view last_modified;
    std::string_view date;           // the value of the last "Date:" line; points into the block
    ContentRange range;              // the last "Content-Range:" line
    bool closes = false;             // the server closes after it: "Connection: close", or HTTP/1.0
    std::string_view location;       // the value of the last "Location:" line; points into the block
    bool proxy_authenticate = false; // a "Proxy-Authenticate:" line was seen
    bool www_authenticate = false;   // a "WWW-Authenticate:" line was seen
    bool via = false;                // a "Via:" line was seen: a proxy forwarded the answer
};

/// Reads an HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37
/// GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994") into
/// seconds since the epoch. False when `text` is none of them.
bool parse_http_date(std::string_view text, std::int64_t& seconds);

/// True when the block's status line carries `code`.
inline bool has_status(const HeaderInfo& h, std::string_view code) {
    return h.http && h.status_checked && std::string_view(h.status) == code;
}

/// A status `code` that a later request may well not get: the server asks
/// to be asked later, or fails for the moment (408, 429, 500, 502, 503, 504).
inline bool of_the_moment(std::string_view code) {
    for (std::string_view passing : {"408", "429", "500", "502", "503", "504"}) {
        if (code == passing) return true;
    }
    return false;
}

/// An interim answer (1xx but 101), whole: the final answer follows it.
inline bool is_interim(const HeaderInfo& h) {
    return h.http && h.status_checked && h.header_ended && h.status[0] == '1' && std::string_view(h.status) != "101";
}

/// The status code text that counts as success.
inline constexpr char expected_status[] = "200";

/// Scans the first `n` bytes of a response, and nothing past them. A NUL
/// byte is a byte like any other: the head ends at its empty line whatever
/// it holds. Without "HTTP/" at the start nothing else is looked at and the
/// whole block is body; a header with no end in the block is the whole block.
HeaderInfo scan_header(const char* block, std::size_t n);

}  // namespace fetch
