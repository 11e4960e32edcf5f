// Inputs for the fuzz targets' checks, replayed in every build: the edges the
// checks are about (a block that ends inside what is being scanned, a NUL in
// the framing, the longest size line held over, escapes that overflow the
// URL) and every input a fuzz run has ever failed on. A failing fuzz input is
// added here as a row, with the target and what it broke.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/oracles.h"

namespace {

enum class Target { header, chunked, index_line };

struct Row {
    const char* why;
    Target target;
    std::string input;  // as the fuzz target gets it (for chunked: seed byte, then the body)
};

std::string check(const Row& r) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(r.input.data());
    switch (r.target) {
    case Target::header: return oracles::check_header_block(data, r.input.size());
    case Target::chunked: return oracles::check_chunked(data, r.input.size());
    case Target::index_line: return oracles::check_index_line(data, r.input.size());
    }
    return "unknown target";
}

std::string bytes(const char* s, std::size_t n) { return std::string(s, n); }

std::string seeded(unsigned char seed, const std::string& body) {
    return std::string(1, static_cast<char>(seed)) + body;
}

// A size line of exactly `len` bytes (CR LF included) for two bytes of data.
std::string size_line_of(std::size_t len) { return "2;" + std::string(len - 4, 'e') + "\r\n"; }

const std::vector<Row>& rows() {
    using T = Target;
    static const std::vector<Row> all{
        {"block ends right after \"HTTP/\"", T::header, "HTTP/"},
        {"block ends inside the status code", T::header, "HTTP/1.1 20"},
        {"block ends inside the empty line", T::header, "HTTP/1.1 200 OK\r\n\r"},
        {"block ends at a field name", T::header, "HTTP/1.1 200 OK\r\nContent-Length:"},
        {"block ends inside a huge length", T::header,
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999"},
        {"block ends inside the chunked field", T::header,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunk"},
        {"NUL before the blank", T::header, bytes("HTTP/1.1\0 200 OK\r\n\r\n", 20)},
        {"NUL inside \"HTTP/\"", T::header, bytes("HTT\0/1.1 200 OK\r\n\r\n", 19)},
        {"empty block", T::header, ""},

        {"size line cut by the end", T::chunked, seeded(0x00, "5")},
        {"CR of the size line last", T::chunked, seeded(0x00, "5\r")},
        {"data cut by the end", T::chunked, seeded(0x00, "5\r\nhel")},
        {"CR after the data last", T::chunked, seeded(0x01, "5\r\nhello\r")},
        {"NUL in the size line", T::chunked, seeded(0x02, bytes("5\0\r\nhello\r\n0\r\n\r\n", 16))},
        {"NUL in the CR LF after data", T::chunked, seeded(0x03, bytes("1\r\na\r\0" "0\r\n\r\n", 11))},
        {"longest size line held over", T::chunked, seeded(0x04, size_line_of(4096) + "ab\r\n0\r\n\r\n")},
        {"size line one byte too long", T::chunked, seeded(0x05, size_line_of(4097) + "ab\r\n0\r\n\r\n")},
        {"largest 64-bit size", T::chunked, seeded(0x06, "7fffffffffffffff\r\nab")},
        {"size past 64 bits", T::chunked, seeded(0x07, "8000000000000000\r\nab")},
        {"negative zero ends the body", T::chunked, seeded(0x08, "-0\r\n\r\n")},
        {"negative size", T::chunked, seeded(0x09, "-5\r\nhello\r\n0\r\n\r\n")},
        {"prefix without digits", T::chunked, seeded(0x0a, "0x\r\n\r\n")},
        {"no CR LF after the data", T::chunked, seeded(0x0b, "3\r\nabcXY4\r\nwxyz\r\n0\r\n\r\n")},
        {"bytes after the last chunk", T::chunked, seeded(0x0c, "1\r\na\r\n0\r\nT: 1\r\n\r\nmore")},

        {"every byte escaped, past the URL's room", T::index_line, std::string(400, '%')},
        {"escapes that just fit", T::index_line, std::string(331, ' ')},
        {"NUL hides a climb", T::index_line, bytes("a\0/../../x", 10)},
        {"line feed hides a climb", T::index_line, "a\n../../x"},
        {"climb after the first 1023 bytes", T::index_line, std::string(1023, 'a') + "/../x"},
        {"CR next to dots", T::index_line, "..\r/x\r"},
        {"bytes of every high value", T::index_line, "\x80\xff\x7f\x01 .fits"},
    };
    return all;
}

TEST(FuzzRegression, ChecksHoldForEveryRow) {
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(check(r), "");
    }
}

}  // namespace
