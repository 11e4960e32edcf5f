// The report's JSON, written by hand: two flat objects need no library.

#include "plumfetch/json_line.h"

#include <cstdio>
#include <cstdlib>

namespace plumfetch {

namespace {

// Bytes of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// begins with none; `bad` then gets how many bytes the one U+FFFD in their
// place stands for: the lead byte and the continuation bytes that could
// still have made a sequence of it (the "maximal subpart").
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;         // no overlong forms
        if (lead == 0xED) high = 0x9F;        // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;         // no overlong forms
        if (lead == 0xF4) high = 0x8F;        // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
            bad = i;
            return 0;
        }
    }
    return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            std::size_t bad = 0;
            if (const std::size_t n = utf8_sequence(text.substr(at), bad); n > 0) {
                out.append(text, at, n);
                at += n;
            } else {
                out += "\xEF\xBF\xBD";
                at += bad;
            }
            continue;
        }
        ++at;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_json_decimal(std::string& out, double x) {
    // The fewest digits that read back the same, by printf and strtod: the
    // C++ library's own shortest form would make the tool load libm.
    // Plain decimals where they do (a run's seconds always), else with an
    // exponent.
    char text[400];
    bool found = false;
    for (int decimals = 0; decimals <= 17 && !found; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, x);
        found = std::strtod(text, nullptr) == x;
    }
    for (int digits = 1; digits <= 17 && !found; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, x);
        found = std::strtod(text, nullptr) == x;
    }
    const std::string_view shortest(text);
    out += shortest;
    if (shortest.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string& JsonLine::key(std::string_view k) {
    if (body_.size() > 1) body_ += ',';
    append_json_string(body_, k);
    body_ += ':';
    return body_;
}

JsonLine& JsonLine::add(std::string_view k, std::string_view text) {
    append_json_string(key(k), text);
    return *this;
}

JsonLine& JsonLine::add(std::string_view k, std::int64_t n) {
    key(k) += std::to_string(n);
    return *this;
}

JsonLine& JsonLine::add(std::string_view k, double x) {
    append_json_decimal(key(k), x);
    return *this;
}

JsonLine& JsonLine::add(std::string_view k, bool b) {
    key(k) += b ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::add(std::string_view k, std::nullptr_t) {
    key(k) += "null";
    return *this;
}

}  // namespace plumfetch
