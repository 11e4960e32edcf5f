#include "fetch/http_header.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "fetch/decimal.h"

namespace fetch {

namespace {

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
        if (i >= 1 && text[i - 1] == '\r' && text.substr(i + 1, 2) == "\r\n") return i + 3;
    }
    return std::string_view::npos;
}

}  // namespace

HeaderInfo scan_header(const char* block, std::size_t n) {
    HeaderInfo h;
    const std::string_view text(block, ::strnlen(block, n));
    if (text.substr(0, 5) != "HTTP/") return h;
    h.http = true;

    const std::size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
        const std::string_view code = text.substr(blank + 1, 3);
        std::copy(code.begin(), code.end(), h.status);
        h.status_checked = true;
        h.status_ok = code == expected_status;
    }

    const std::size_t end = header_end(text);
    h.header_len = end == std::string_view::npos ? n : end;
    const std::size_t scan_end = std::min(h.header_len, text.size());

    for (std::size_t at = 0; at < scan_end;) {
        if (starts_with_nocase(text, at, "Content-Length:")) {
            h.content_length = read_decimal64(text.substr(at + 15));
            h.has_length = true;
        } else if (starts_with_nocase(text, at, "Transfer-Encoding: chunked")) {
            ++h.chunked_lines;
        }
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return h;
}

}  // namespace fetch
