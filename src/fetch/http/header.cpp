// The header scan and HTTP dates.

#include "fetch/http/header.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fetch/http/decimal.h"

namespace fetch {

namespace {

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
    return text.size() - at >= word.size() &&
           strncasecmp(text.data() + at, word.data(), word.size()) == 0;
}

// Offset just past the empty line that the line feed at `nl` begins
// ("\n\n", or "\r\n\r\n" when that line feed ends a CR LF), or npos.
std::size_t empty_line_after(std::string_view text, std::size_t nl) {
    if (nl + 1 < text.size() && text[nl + 1] == '\n') return nl + 2;
    if (nl >= 1 && text[nl - 1] == '\r' && text.substr(nl + 1, 2) == "\r\n") return nl + 3;
    return std::string_view::npos;
}

bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// The rest of the line from `at`, blanks and tabs at both ends dropped.
std::string_view field_value(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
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
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (i == 0) return false;
    out = value;
    v.remove_prefix(i);
    return true;
}

// Digits and nothing else, few enough to hold any real file's length.
bool plain_decimal(std::string_view v) {
    return !v.empty() && v.size() <= 18 &&
           std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool take(std::string_view& v, char c) {
    if (v.empty() || v.front() != c) return false;
    v.remove_prefix(1);
    return true;
}

// "bytes FIRST-LAST/COMPLETE", "bytes FIRST-LAST/*" or "bytes */COMPLETE".
ContentRange parse_content_range(std::string_view v) {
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

// Takes exactly `width` digits (any number when width is 0, at least one).
bool take_digits(std::string_view& v, std::size_t width, int& out) {
    std::size_t i = 0;
    int value = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && (width == 0 || i < width) && value < 100000) {
        value = value * 10 + (v[i] - '0');
        ++i;
    }
    if (i == 0 || (width != 0 && i != width)) return false;
    out = value;
    v.remove_prefix(i);
    return true;
}

bool take_word(std::string_view& v, std::string_view word) {
    if (v.substr(0, word.size()) != word) return false;
    v.remove_prefix(word.size());
    return true;
}

// A month's three-letter name, as 0 to 11.
bool take_month(std::string_view& v, int& month) {
    static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m) {
        if (take_word(v, names[m])) {
            month = m;
            return true;
        }
    }
    return false;
}

// "HH:MM:SS" as seconds into the day.
bool take_time(std::string_view& v, int& seconds) {
    int h = 0, m = 0, s = 0;
    if (!take_digits(v, 2, h) || !take(v, ':') || !take_digits(v, 2, m) || !take(v, ':') ||
        !take_digits(v, 2, s) || h > 23 || m > 59 || s > 60) {
        return false;
    }
    seconds = h * 3600 + m * 60 + s;
    return true;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

bool parse_http_date(std::string_view v, std::int64_t& seconds) {
    int day = 0, month = 0, year = 0, time = 0;
    const std::size_t comma = v.find(',');
    if (comma == 3) {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
        v.remove_prefix(4);
        if (!take(v, ' ') || !take_digits(v, 2, day) || !take(v, ' ') || !take_month(v, month) ||
            !take(v, ' ') || !take_digits(v, 4, year) || !take(v, ' ') || !take_time(v, time) ||
            !take_word(v, " GMT") || !v.empty()) {
            return false;
        }
    } else if (comma != std::string_view::npos) {
        // The obsolete "Sunday, 06-Nov-94 08:49:37 GMT": years 70 to 99 are
        // of the 1900s, the rest of the 2000s.
        v.remove_prefix(comma + 1);
        if (!take(v, ' ') || !take_digits(v, 2, day) || !take(v, '-') || !take_month(v, month) ||
            !take(v, '-') || !take_digits(v, 2, year) || !take(v, ' ') || !take_time(v, time) ||
            !take_word(v, " GMT") || !v.empty()) {
            return false;
        }
        year += year < 70 ? 2000 : 1900;
    } else {
        // asctime: "Sun Nov  6 08:49:37 1994".
        if (v.size() < 4 || v[3] != ' ') return false;
        v.remove_prefix(4);
        if (!take_month(v, month) || !take(v, ' ')) return false;
        take(v, ' ');
        if (!take_digits(v, 0, day) || day > 31 || !take(v, ' ') || !take_time(v, time) ||
            !take(v, ' ') || !take_digits(v, 4, year) || !v.empty()) {
            return false;
        }
    }
    if (day < 1 || day > 31) return false;
    seconds = days_from_civil(year, month + 1, day) * 86400 + time;
    return true;
}

bool sendable(std::string_view value) {
    if (value.empty() || value.size() > max_validator) return false;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

HeaderInfo scan_header(const char* block, std::size_t n) {
    HeaderInfo h;
    const std::string_view text(block, n);
    if (text.substr(0, 5) != "HTTP/") return h;
    h.http = true;
    h.closes = text.substr(0, 8) == "HTTP/1.0";

    const std::size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
        const std::string_view code = text.substr(blank + 1, 3);
        std::copy(code.begin(), code.end(), h.status);
        h.status_checked = true;
        h.status_ok = code == expected_status;
    }

    // One pass over the lines: the fields of each, then whether an empty
    // line follows it and ends the header. A header with no end in the block
    // is the whole block.
    h.header_len = n;
    for (std::size_t at = 0; at < text.size();) {
        // The first letter picks the names worth comparing: every answer's
        // header passes here, some twice.
        switch (text[at] | 0x20) {
            case 'c':
                if (starts_with_nocase(text, at, "Content-Length:")) {
                    const std::int64_t before = h.content_length;
                    h.content_length = read_decimal64(text.substr(at + 15));
                    h.length_sound = h.length_sound && plain_decimal(field_value(text, at + 15)) &&
                                     (!h.has_length || before == h.content_length);
                    h.has_length = true;
                } else if (starts_with_nocase(text, at, "Content-Range:")) {
                    h.range = parse_content_range(field_value(text, at + 14));
                    ++h.range_lines;
                } else if (starts_with_nocase(text, at, "Connection:")) {
                    const std::string_view value = field_value(text, at + 11);
                    h.closes = h.closes || (value.size() >= 5 && strncasecmp(value.data(), "close", 5) == 0);
                } else if (starts_with_nocase(text, at, "Content-Type:")) {
                    const std::string_view type = field_value(text, at + 13);
                    // Any multipart body frames its parts: none of it is the
                    // file's bytes as they stand.
                    h.multipart = h.multipart ||
                                  (type.size() >= 10 && strncasecmp(type.data(), "multipart/", 10) == 0);
                }
                break;
            case 't':
                if (starts_with_nocase(text, at, "Transfer-Encoding:")) {
                    ++h.coding_lines;
                    if (starts_with_nocase(text, at, "Transfer-Encoding: chunked")) ++h.chunked_lines;
                    const std::string_view coding = field_value(text, at + 18);
                    h.coding_only_chunked = h.coding_lines == 1 && coding.size() == 7 &&
                                            strncasecmp(coding.data(), "chunked", 7) == 0;
                }
                break;
            case 'd':
                if (starts_with_nocase(text, at, "Date:")) {
                    h.date = field_value(text, at + 5);
                }
                break;
            case 'l':
                if (starts_with_nocase(text, at, "Last-Modified:")) {
                    h.has_last_modified = true;
                    const std::string_view value = field_value(text, at + 14);
                    h.last_modified = sendable(value) ? value : std::string_view{};
                } else if (starts_with_nocase(text, at, "Location:")) {
                    h.location = field_value(text, at + 9);
                }
                break;
            case 'p':
                if (starts_with_nocase(text, at, "Proxy-Authenticate:")) h.proxy_authenticate = true;
                break;
            case 'w':
                if (starts_with_nocase(text, at, "WWW-Authenticate:")) h.www_authenticate = true;
                break;
            case 'v':
                if (starts_with_nocase(text, at, "Via:")) h.via = true;
                break;
            default:
                break;
        }
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) break;
        if (const std::size_t end = empty_line_after(text, nl); end != std::string_view::npos) {
            h.header_ended = true;
            h.header_len = end;
            break;
        }
        at = nl + 1;
    }
    return h;
}

}  // namespace fetch
