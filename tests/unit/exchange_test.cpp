// One answer read by the exchange from bytes alone, as a stream reads it:
// the first block filled up to its size or the answer's end, then the body
// in whatever pieces arrive. Head, body and end must not depend on where
// the pieces split.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fetch/http/exchange.h"

namespace {

using fetch::Exchange;

struct Read {
    std::string status;  // the status the head carried; "-" without a head
    std::string body;    // what went to the sink
    long long datasize = 0;
    int broken = 0;      // pieces in which the chunked framing broke
    Exchange::End end = Exchange::End::whole;
};

Read read_answer(const std::string& answer, std::size_t piece, bool cut) {
    static Exchange ex;  // large: kept off the stack
    static fetch::TransferState counts;
    auto block = std::make_unique<char[]>(Exchange::block_size + 1);
    fetch::reset_transfer(counts);
    ex.start(counts);
    std::size_t at = 0;
    std::size_t got = 0;
    while (!Exchange::head_ready(got, at == answer.size())) {
        const std::size_t n = std::min({piece, Exchange::block_size - got, answer.size() - at});
        std::memcpy(block.get() + got, answer.data() + at, n);
        got += n;
        at += n;
    }
    Read r;
    const fetch::HeaderInfo& h = ex.read_head(block.get(), got);
    r.status = h.http ? h.status : "-";
    const fetch::Sink sink = [&r](const char* p, std::size_t n) { r.body.append(p, n); };
    const auto take = [&](const char* p, std::size_t n) {
        if (ex.body(p, n, sink) == Exchange::Body::broken) ++r.broken;
    };
    take(block.get() + ex.body_offset(), got - ex.body_offset());
    for (; at < answer.size(); at += std::min(piece, answer.size() - at)) {
        take(answer.data() + at, std::min(piece, answer.size() - at));
    }
    r.datasize = counts.datasize;
    r.end = ex.end(cut);
    return r;
}

struct Case {
    const char* why;
    std::string answer;
    bool cut;  // the connection closed without saying the stream was whole
    std::string status;
    std::string body;
    int broken;
    Exchange::End end;
};

TEST(Exchange, HeadBodyAndEndWhereverThePiecesSplit) {
    const std::string big(40000, 'q');
    const std::string long_field = "X-Pad: " + std::string(Exchange::block_size, 'p') + "\r\n";
    const std::vector<Case> cases{
        {"a plain body with its length", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + big, false, "200", big,
         0, Exchange::End::whole},
        {"chunked, ended by its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false, "200", "hello", 0, Exchange::End::whole},
        {"chunked, cut before its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         false, "200", "hello", 0, Exchange::End::chunked_short},
        {"chunked in name only: the rest is plain", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nplain text",
         false, "200", "plain text", 1, Exchange::End::whole},
        {"no head: every byte is body", "just bytes\r\n\r\nmore", false, "-", "just bytes\r\n\r\nmore", 0,
         Exchange::End::whole},
        {"a head longer than the first block: its tail is body",
         "HTTP/1.1 200 OK\r\n" + long_field + "\r\nbody",
         false, "200", long_field.substr(Exchange::block_size - 17) + "\r\nbody", 0, Exchange::End::whole},
        {"a cut close with a length: the length judges", "HTTP/1.1 404 Nope\r\nContent-Length: 3\r\n\r\nabc", true,
         "404", "abc", 0, Exchange::End::whole},
        {"a cut close with nothing to say where the body ends", "HTTP/1.1 200 OK\r\n\r\nabc", true, "200", "abc", 0,
         Exchange::End::cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1000},
              Exchange::block_size - 1, Exchange::block_size, c.answer.size()}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            const Read r = read_answer(c.answer, piece, c.cut);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.datasize, static_cast<long long>(c.body.size()));
            EXPECT_EQ(r.broken, c.broken);
            EXPECT_EQ(r.end, c.end);
        }
    }
}

}  // namespace
