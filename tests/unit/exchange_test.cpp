// One answer read by the exchange from bytes alone, as a stream reads it:
// the first block filled up to its size or the answer's end (on a kept
// connection, up to a head's end), interim answers passed over, then the
// body in whatever pieces arrive, as far as its framing says. Head, body,
// end and whether the connection could carry another answer must not
// depend on where the pieces split, and hostile answers must give a
// connection of its own and a kept one the same file, or keep nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../../fuzz/oracles.h"
#include "fetch/http/exchange.h"

namespace {

using fetch::Exchange;
using Carrier = Exchange::Carrier;

using oracles::AnswerRead;
using oracles::read_answer;

struct Case {
    const char* why;
    std::string answer;
    std::string status;
    std::string body;                  // on a connection of its own, read to the close
    std::optional<std::string> kept_body;  // on a kept connection, when it differs
    bool kept;                         // a kept connection may carry the next answer
    int broken = 0;
    bool cut = false;                  // closed without saying the stream was whole
    Exchange::End end = Exchange::End::whole;
};

TEST(Exchange, HostileAnswersWhereverThePiecesSplit) {
    const std::string big(40000, 'q');
    const std::string long_field = "X-Pad: " + std::string(Exchange::block_size, 'p') + "\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    std::string many_interim;
    for (int i = 0; i <= Exchange::most_interim; ++i) many_interim += "HTTP/1.1 100 Continue\r\n\r\n";
    const std::vector<Case> cases{
        {"a plain body with its length", ok + "Content-Length: 40000\r\n\r\n" + big, "200", big, {}, true},
        {"chunked, ended by its last chunk", chunked + "5\r\nhello\r\n0\r\n\r\n", "200", "hello", {}, true},
        {"chunked with trailer fields", chunked + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "200", "hello", {}, true},
        {"chunked, cut before its last chunk", chunked + "5\r\nhello\r\n", "200", "hello", {}, false, 0, false,
         Exchange::End::chunked_short},
        {"chunked, cut inside its trailer", chunked + "5\r\nhello\r\n0\r\nX-Sum", "200", "hello", {}, false},
        {"chunked in name only: the rest is plain", chunked + "plain text", "200", "plain text", {}, false, 1},
        {"no head: every byte is body", "just bytes\r\n\r\nmore", "-", "just bytes\r\n\r\nmore", {}, false},
        {"a head longer than the first block: its tail is body", ok + long_field + "\r\nbody", "200",
         long_field.substr(Exchange::block_size - 17) + "\r\nbody", {}, false},
        {"a NUL in a field does not end the head", ok + std::string("X-A: a\0b\r\n", 10) + "Content-Length: 5\r\n\r\nhello",
         "200", "hello", {}, true},
        {"a NUL in the status line", std::string("HTTP/1.1 200 \0K\r\n", 17) + "Content-Length: 5\r\n\r\nhello", "200",
         "hello", {}, true},
        {"a length of -1 is read to the close", ok + "Content-Length: -1\r\n\r\nabc", "200", "abc", {}, false},
        {"a length with a sign", ok + "Content-Length: +3\r\n\r\nabcdef", "200", "abcdef", {}, false},
        {"a length list", ok + "Content-Length: 3, 3\r\n\r\nabcdef", "200", "abcdef", {}, false},
        {"two lengths that differ", ok + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello", "200", "hello", {},
         false},
        {"two lengths that agree", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "200", "hello", {},
         true},
        {"a length beyond any file", ok + "Content-Length: 99999999999999999999\r\n\r\nabc", "200", "abc", {}, false},
        {"a length and chunked coding", ok + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "200", "hello", {}, false},
        {"a coding besides chunked", ok + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc", "200",
         "3\r\nabc", {}, false},
        {"bytes past the length", ok + "Content-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n\r\nstray", "200",
         "helloHTTP/1.1 200 OK\r\n\r\nstray", "hello", false},
        {"bytes past the last chunk", chunked + "5\r\nhello\r\n0\r\n\r\nstray", "200", "hello", {}, false},
        {"100 Continue, then the answer", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 5\r\n\r\nhello",
         "200", "hello", {}, true},
        {"103 Early Hints with fields, then the answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + ok + "Content-Length: 5\r\n\r\nhello",
         "200", "hello", {}, true},
        {"two interim answers, then a chunked one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + chunked + "5\r\nhello\r\n0\r\n\r\n", "200",
         "hello", {}, true},
        {"interim answers without end: the last is taken as final", many_interim + ok + "\r\nx", "100",
         ok + "\r\nx", {}, false},
        {"101 is no interim answer", "HTTP/1.1 101 Switching\r\n\r\nHTTP/1.1 200 OK\r\n\r\nx", "101",
         "HTTP/1.1 200 OK\r\n\r\nx", {}, false},
        {"204: no body", "HTTP/1.1 204 No Content\r\n\r\n", "204", "", {}, true},
        {"304 with the length of what it stands for", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n",
         "304", "", {}, true},
        {"204 and stray bytes", "HTTP/1.1 204 No Content\r\n\r\nstray", "204", "stray", "", false},
        {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200", "hello", {}, false},
        {"Connection: close", ok + "Connection: close\r\nContent-Length: 5\r\n\r\nhello", "200", "hello", {}, false},
        {"a cut close with a length: the length judges", "HTTP/1.1 404 Nope\r\nContent-Length: 3\r\n\r\nabc", "404",
         "abc", {}, true, 0, true},
        {"a cut close with nothing to say where the body ends", ok + "\r\nabc", "200", "abc", {}, false, 0, true,
         Exchange::End::cut},
        {"a cut close with lengths that differ", ok + "Content-Length: 1\r\nContent-Length: 3\r\n\r\nabc", "200", "abc",
         {}, false, 0, true, Exchange::End::cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // What the answer fuzzer checks holds for every row, in its pieces.
        const std::string input = std::string("\x03\x00", 2) + c.answer;
        EXPECT_EQ(oracles::check_answer(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), "");
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1000},
              Exchange::block_size - 1, Exchange::block_size, c.answer.size()}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            for (const Carrier carrier : {Carrier::closes, Carrier::keeps}) {
                SCOPED_TRACE(carrier == Carrier::keeps ? "kept connection" : "connection of its own");
                const AnswerRead r = read_answer(c.answer, piece, c.cut, carrier);
                const std::string& body = carrier == Carrier::keeps && c.kept_body ? *c.kept_body : c.body;
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.body, body);
                EXPECT_EQ(r.datasize, static_cast<std::int64_t>(body.size()));
                EXPECT_EQ(r.broken, c.broken);
                EXPECT_EQ(r.end, c.end);
                EXPECT_EQ(r.kept, carrier == Carrier::keeps && c.kept);
            }
        }
    }
}

}  // namespace
