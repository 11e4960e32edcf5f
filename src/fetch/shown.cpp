// Text made safe for a terminal.

#include "fetch/shown.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fetch {

namespace {

void append_hex(std::string& out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xf];
}

// Length of the well-formed UTF-8 sequence of two to four bytes that starts
// at text[i], or 0 when none does: no overlong forms, no surrogates, nothing
// above U+10FFFF.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80;  // bounds of the second byte
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - i < len || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return len;
}

}  // namespace

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t len = c >= 0x80 ? utf8_sequence(text, i) : 0;
        // A C1 control (U+0080-U+009F) is valid UTF-8 but acts as a control.
        const bool c1 = len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (len == 0 || c1) {
            // A byte of no valid sequence may still be a control: 0x9B is CSI
            // on an 8-bit terminal.
            const std::size_t n = c1 ? 2 : 1;
            for (std::size_t k = 0; k < n; ++k) append_hex(out, static_cast<unsigned char>(text[i + k]));
            i += n;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

void perror_shown(const char* name) {
    const int err = errno;
    std::fprintf(stderr, "%s: %s\n", shown(name).c_str(), std::strerror(err));
}

}  // namespace fetch
