/*
 * Reads the head of an HTTP response from one block of memory into a HeaderInfo, without I/O.
 * scan_header cuts the block at its first NUL byte, checks its start and status, finds where the
 * header ends, and then compares the start of each line up to there with the fields it knows.
 * Values are views into the block, trimmed by field_value; the Content-Range parser eats its view
 * from the front, piece by piece. A value that cannot be used does not stop the scan.
 */
#include "fetch/http_header.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fetch/decimal.h"

namespace fetch {

namespace {

// `at` must not exceed text.size(), or the unsigned subtraction wraps and the comparison reads
// past the text.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
    return text.size() - at >= word.size() &&
           strncasecmp(text.data() + at, word.data(), word.size()) == 0;
}

// Offset just past the first empty line ("\n\n" or "\r\n\r\n", whichever
// begins earlier), or npos. One pass over the line feeds, stopping there:
// the rest of the block is body and may be long.
std::size_t header_end(std::string_view text) {
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
        if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
        // For "A\r\n\r\n" the first line feed is at 2, so the result is 5, the text's whole
        // length. The substr cannot throw, as i + 1 is at most text.size().
        if (i >= 1 && text[i - 1] == '\r' && text.substr(i + 1, 2) == "\r\n") return i + 3;
    }
    return std::string_view::npos;
}

bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// The rest of the line from `at`, blanks and tabs at both ends dropped.
std::string_view field_value(std::string_view text, std::size_t at) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    while (at < end && blank_or_tab(text[at])) ++at;
    while (end > at && blank_or_tab(text[end - 1])) --end;
    return text.substr(at, end - at);
}

// Reads digits at the front of `v` as a non-negative number, without
// overflow; advances `v` past them.
bool take_number(std::string_view& v, std::int64_t& out) {
    std::size_t i = 0;
    std::int64_t value = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        const int digit = v[i] - '0';
        // Tests whether value * 10 + digit would pass INT64_MAX before computing it. On failure
        // neither `v` nor `out` has changed.
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (i == 0) return false;
    out = value;
    v.remove_prefix(i);
    return true;
}

bool take(std::string_view& v, char c) {
    if (v.empty() || v.front() != c) return false;
    v.remove_prefix(1);
    return true;
}

// "bytes FIRST-LAST/COMPLETE", "bytes FIRST-LAST/*" or "bytes */COMPLETE".
ContentRange parse_content_range(std::string_view v) {
    // The kind stays unreadable until the whole value has been parsed, so every early return
    // reports that, even when some numbers are already filled in.
    ContentRange r;
    r.kind = ContentRange::unreadable;
    if (v.size() < 6 || strncasecmp(v.data(), "bytes", 5) != 0 || !blank_or_tab(v[5])) return r;
    v.remove_prefix(6);
    while (!v.empty() && blank_or_tab(v.front())) v.remove_prefix(1);
    if (take(v, '*')) {
        if (take(v, '/') && take_number(v, r.complete) && v.empty()) r.kind = ContentRange::unsatisfied;
        return r;
    }
    if (!take_number(v, r.first) || !take(v, '-') || !take_number(v, r.last) || !take(v, '/')) return r;
    if (!take(v, '*') && !take_number(v, r.complete)) return r;
    if (v.empty() && r.first <= r.last && (r.complete < 0 || r.last < r.complete)) {
        r.kind = ContentRange::bytes;
    }
    return r;
}

}  // namespace

// Refuses control characters other than tab, since a line break inside a value would end the
// request line it is put in. The cast keeps bytes from 0x80 up from comparing as negative where
// char is signed; they are accepted.
bool sendable(std::string_view value) {
    if (value.empty() || value.size() > max_validator) return false;
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

HeaderInfo scan_header(const char* block, std::size_t n) {
    HeaderInfo h;
    const std::string_view text(block, ::strnlen(block, n));
    if (text.substr(0, 5) != "HTTP/") return h;
    h.http = true;

    const std::size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
        const std::string_view code = text.substr(blank + 1, 3);
        // At most three characters are copied into the four zeroed ones, so status stays
        // NUL-terminated.
        std::copy(code.begin(), code.end(), h.status);
        h.status_checked = true;
        h.status_ok = code == expected_status;
    }

    const std::size_t end = header_end(text);
    h.header_ended = end != std::string_view::npos;
    h.header_len = h.header_ended ? end : n;
    // With no end found, header_len is n, which may lie past a NUL byte where the text stops; the
    // scan needs the smaller of the two. When an end was found, lines of the body are not taken
    // for fields.
    const std::size_t scan_end = std::min(h.header_len, text.size());

    for (std::size_t at = 0; at < scan_end;) {
        if (starts_with_nocase(text, at, "Content-Length:")) {
            h.content_length = read_decimal64(text.substr(at + 15));
            h.has_length = true;
        } else if (starts_with_nocase(text, at, "Transfer-Encoding: chunked")) {
            ++h.chunked_lines;
        } else if (starts_with_nocase(text, at, "Last-Modified:")) {
            const std::string_view value = field_value(text, at + 14);
            // A later line replaces an earlier one, even when its value is not sendable: the
            // result is then empty.
            h.last_modified = sendable(value) ? value : std::string_view{};
        } else if (starts_with_nocase(text, at, "Content-Range:")) {
            h.range = parse_content_range(field_value(text, at + 14));
        }
        const std::size_t nl = text.find('\n', at);
        // Without this stop, npos + 1 would wrap to 0 and the scan would begin again at the first
        // line, for ever.
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return h;
}

}  // namespace fetch
