// The HTTP/2 session without a socket: a server session of nghttp2's own,
// in the test, answers its requests, and the bytes go back and forth by
// hand.

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fetch/http/h2.h"
#include "fetch/http/header.h"

namespace fetch {
namespace {

// A server: the requests it saw, and answers the test gives it.
class Server {
 public:
    Server() {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(cb, &Server::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Server::on_frame);
        nghttp2_session_server_new(&s_, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry e{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 8};
        nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, &e, 1);
    }
    ~Server() { nghttp2_session_del(s_); }

    // Answers stream `id` with `status`, `fields` and `body`, sent as far as
    // `upto` bytes of it (all of it, ended, when -1).
    void answer(std::int32_t id, const std::string& status, std::vector<std::pair<std::string, std::string>> fields,
                std::string body, long upto = -1) {
        Body& b = bodies_[id];
        b.bytes = std::move(body);
        b.upto = upto < 0 ? b.bytes.size() : static_cast<std::size_t>(upto);
        b.end = upto < 0;
        fields.insert(fields.begin(), {":status", status});
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields) nva.push_back(nv(n, v));
        nghttp2_data_provider p{};
        p.source.ptr = &b;
        p.read_callback = &Server::read;
        EXPECT_EQ(nghttp2_submit_response(s_, id, nva.data(), nva.size(), &p), 0);
    }
    void headers_only(std::int32_t id, const std::string& status, bool end) {
        const std::string name = ":status";
        nghttp2_nv f = nv(name, status);
        const std::uint8_t flags = end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
        EXPECT_GT(nghttp2_submit_headers(s_, flags, id, nullptr, &f, 1, nullptr), -1);
    }
    void reset(std::int32_t id, std::uint32_t code) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, code); }
    void goaway(std::int32_t last, std::uint32_t code = NGHTTP2_NO_ERROR) {
        nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, last, code, nullptr, 0);
    }
    // The code of the client's RST_STREAM on stream `id`; -1 when none came.
    long reset_by_client(std::int32_t id) const {
        const auto it = resets_.find(id);
        return it == resets_.end() ? -1 : static_cast<long>(it->second);
    }

    // The request fields of stream `id`.
    std::map<std::string, std::string>& request(std::int32_t id) { return requests_[id]; }

    // Bytes back and forth until neither side has more to say; the
    // client's answers drained as they come, as the connection above does.
    void talk(H2Session& c, std::map<std::int32_t, std::string>* got = nullptr) {
        for (int round = 0; round < 100000; ++round) {
            bool moved = false;
            for (std::string_view out = c.output(); !out.empty(); out = c.output()) {
                moved = true;
                EXPECT_EQ(nghttp2_session_mem_recv(s_, reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
                          static_cast<ssize_t>(out.size()));
            }
            const std::uint8_t* data = nullptr;
            for (ssize_t n = nghttp2_session_mem_send(s_, &data); n > 0; n = nghttp2_session_mem_send(s_, &data)) {
                moved = true;
                c.feed(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
                if (got == nullptr) continue;
                for (auto& [id, text] : *got) {
                    if (H2Session::Inbox* in = c.inbox(id)) {
                        text.append(in->bytes, in->taken);
                        in->bytes.clear();
                        in->taken = 0;
                    }
                }
            }
            if (!moved) return;
        }
        FAIL() << "the talk never ended";
    }

 private:
    struct Body {
        std::string bytes;
        std::size_t at = 0;
        std::size_t upto = 0;
        bool end = true;
    };
    static nghttp2_nv nv(const std::string& n, const std::string& v) {
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
    }
    static ssize_t read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                        nghttp2_data_source* src, void*) {
        auto* b = static_cast<Body*>(src->ptr);
        const std::size_t n = std::min(len, b->upto - b->at);
        std::memcpy(buf, b->bytes.data() + b->at, n);
        b->at += n;
        if (b->at < b->upto) return static_cast<ssize_t>(n);
        if (b->end) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
        const std::string n(reinterpret_cast<const char*>(name), namelen);
        const std::string v(reinterpret_cast<const char*>(value), valuelen);
        static_cast<Server*>(self)->requests_[f->hd.stream_id][n] = v;
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* self) {
        if (f->hd.type == NGHTTP2_RST_STREAM) static_cast<Server*>(self)->resets_[f->hd.stream_id] = f->rst_stream.error_code;
        return 0;
    }

    nghttp2_session* s_ = nullptr;
    std::map<std::int32_t, Body> bodies_;
    std::map<std::int32_t, std::map<std::string, std::string>> requests_;
    std::map<std::int32_t, std::uint32_t> resets_;
};

class H2 : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_TRUE(client.start());
        origin.tls = true;
        origin.host = "archive.example";
        origin.port = 8443;
    }
    H2Session client;
    Server server;
    Origin origin;
};

TEST_F(H2, AskAndAnswerComeOutAsAHeadThenTheBody) {
    PartFile resume;
    resume.have = 100;
    resume.until = 200;
    resume.validator = "Tue, 01 Dec 2026 10:00:00 GMT";
    const std::int32_t whole = client.ask(origin, "/ABC123/index.txt", nullptr);
    const std::int32_t range = client.ask(origin, "/ABC123/obj/1.fits", &resume);
    ASSERT_GT(whole, 0);
    ASSERT_GT(range, whole);
    server.talk(client);

    auto& r = server.request(whole);
    EXPECT_EQ(r[":method"], "GET");
    EXPECT_EQ(r[":scheme"], "https");
    EXPECT_EQ(r[":authority"], "archive.example:8443");
    EXPECT_EQ(r[":path"], "/ABC123/index.txt");
    EXPECT_EQ(r["accept-encoding"], "identity");
    EXPECT_EQ(r["user-agent"], "Mozilla/4.0 (compatible; webhaul 1.93)");
    EXPECT_EQ(r.count("range"), 0U);
    EXPECT_EQ(server.request(range)["range"], "bytes=100-199");
    EXPECT_EQ(server.request(range)["if-range"], resume.validator);

    // Fields the run does not read stay out, and so does a value too long
    // to be any archive's.
    server.answer(whole, "200",
                  {{"content-length", "5"}, {"server", "x"}, {"last-modified", std::string(300, 'a')},
                   {"date", "Thu, 17 Dec 2026 10:00:00 GMT"}, {"location", "/" + std::string(300, 'b')}},
                  "hello");
    server.answer(range, "206",
                  {{"content-range", "bytes 100-199/5000"}, {"last-modified", resume.validator},
                   {"location", "https://mirror.example.org/a.fits"}},
                  std::string(100, 'x'));
    server.talk(client);

    H2Session::Inbox* in = client.inbox(whole);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->headed);
    EXPECT_TRUE(in->ended);
    EXPECT_FALSE(in->reset);
    EXPECT_EQ(in->bytes, "HTTP/2 200\r\ncontent-length: 5\r\ndate: Thu, 17 Dec 2026 10:00:00 GMT\r\n\r\nhello");
    const HeaderInfo h = scan_header(in->bytes.data(), in->bytes.size());
    EXPECT_TRUE(h.status_ok);
    EXPECT_EQ(h.content_length, 5);
    EXPECT_FALSE(h.has_last_modified);

    in = client.inbox(range);
    ASSERT_NE(in, nullptr);
    const HeaderInfo g = scan_header(in->bytes.data(), in->bytes.size());
    EXPECT_TRUE(has_status(g, "206"));
    EXPECT_EQ(g.range.kind, ContentRange::bytes);
    EXPECT_EQ(g.range.first, 100);
    EXPECT_EQ(g.range.complete, 5000);
    EXPECT_EQ(g.last_modified, resume.validator);
    EXPECT_EQ(g.location, "https://mirror.example.org/a.fits");
    EXPECT_EQ(in->bytes.substr(g.header_len), std::string(100, 'x'));

    // A stream dropped is forgotten; the others stay.
    client.drop(whole);
    EXPECT_EQ(client.inbox(whole), nullptr);
    EXPECT_EQ(client.streams(), 1);
}

TEST_F(H2, AFieldValueCannotAddAFieldToTheHead) {
    const std::int32_t id = client.ask(origin, "/ABC123/a.fits", nullptr);
    server.talk(client);
    server.answer(id, "200", {{"content-length", "2\r\ncontent-range: bytes 0-1/9"}}, "ok");
    server.talk(client);
    const H2Session::Inbox* in = client.inbox(id);
    // Refused by nghttp2 as it came, or left out here: never a line of its own.
    EXPECT_EQ(in->bytes.find("content-range"), std::string::npos) << in->bytes;
}

TEST_F(H2, AnInterimAnswerGivesWayToTheRealOne) {
    const std::int32_t id = client.ask(origin, "/ABC123/a.fits", nullptr);
    server.talk(client);
    server.headers_only(id, "103", false);
    server.answer(id, "200", {{"content-length", "2"}}, "ok");
    server.talk(client);
    EXPECT_EQ(client.inbox(id)->bytes, "HTTP/2 200\r\ncontent-length: 2\r\n\r\nok");
    EXPECT_TRUE(client.inbox(id)->ended);
}

// What a server does to streams, as each stream's inbox shows it.
TEST_F(H2, ResetsAndGoawayTellWhatTheServerNeverActedOn) {
    std::int32_t id[4];
    for (std::int32_t& i : id) i = client.ask(origin, "/ABC123/a.fits", nullptr);
    server.talk(client);
    EXPECT_EQ(client.server_limit(), 8);

    server.reset(id[0], NGHTTP2_REFUSED_STREAM);  // turned away before any answer
    server.answer(id[1], "200", {{"content-length", "10"}}, "0123456789", 4);
    server.talk(client);
    server.reset(id[1], NGHTTP2_INTERNAL_ERROR);  // cut midway
    server.goaway(id[2]);                         // the last one was never acted on
    server.talk(client);

    const H2Session::Inbox* refused = client.inbox(id[0]);
    EXPECT_TRUE(refused->reset);
    EXPECT_EQ(refused->fault, H2Session::Fault::reset);
    EXPECT_EQ(refused->code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    EXPECT_FALSE(refused->headed);
    const H2Session::Inbox* cut = client.inbox(id[1]);
    EXPECT_TRUE(cut->reset);
    EXPECT_EQ(cut->fault, H2Session::Fault::reset);
    EXPECT_EQ(cut->code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
    EXPECT_TRUE(cut->headed);
    EXPECT_EQ(cut->bytes, "HTTP/2 200\r\ncontent-length: 10\r\n\r\n0123");
    const H2Session::Inbox* kept = client.inbox(id[2]);
    EXPECT_FALSE(kept->reset);  // below the last id: still to be answered
    const H2Session::Inbox* above = client.inbox(id[3]);
    EXPECT_TRUE(above->reset);
    EXPECT_EQ(above->fault, H2Session::Fault::gone);

    EXPECT_TRUE(client.closing());
    EXPECT_EQ(client.ask(origin, "/ABC123/b.fits", nullptr), -1);
    server.answer(id[2], "200", {}, "late");
    server.talk(client);
    EXPECT_TRUE(client.inbox(id[2])->ended);

    // The connection lost: what has not ended is reset.
    const std::int32_t open = id[2];
    client.lost();
    EXPECT_FALSE(client.inbox(open)->reset);  // it had ended
}

TEST_F(H2, ABodyBeyondEveryWindowComesWhole) {
    // More than the stream's and the connection's first windows: only the
    // client's window updates let it through.
    const std::size_t size = static_cast<std::size_t>(h2_stream_window) * 2 + 12345;
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>(i / 4096);
    const std::int32_t id = client.ask(origin, "/ABC123/big.fits", nullptr);
    server.talk(client);
    server.answer(id, "200", {{"content-length", std::to_string(size)}}, body);
    std::map<std::int32_t, std::string> got{{id, {}}};
    server.talk(client, &got);
    EXPECT_TRUE(client.inbox(id)->ended);
    const std::string& bytes = got[id];
    const std::size_t head = bytes.find("\r\n\r\n") + 4;
    ASSERT_EQ(bytes.size() - head, size);
    EXPECT_TRUE(bytes.compare(head, size, body) == 0);
}

TEST_F(H2, BytesThatAreNoHttp2LoseTheConnection) {
    const std::int32_t id = client.ask(origin, "/ABC123/a.fits", nullptr);
    while (!client.output().empty()) {
    }
    const char junk[] = "HTTP/1.1 200 OK\r\n\r\n";
    client.feed(junk, sizeof junk - 1);
    // It says so to the server, and is done.
    EXPECT_FALSE(client.output().empty());
    while (!client.output().empty()) {
    }
    EXPECT_TRUE(client.closing());
    EXPECT_TRUE(client.inbox(id)->reset);
    EXPECT_EQ(client.inbox(id)->fault, H2Session::Fault::broken);
    EXPECT_EQ(client.why(id), "answer broke HTTP/2\n");
}

// What ended each stream, as the run will say it: the server's reset with
// its code, its going away, or the connection lost.
TEST_F(H2, ResetsGoawayAndALostConnectionAreToldApart) {
    std::int32_t id[5];
    for (std::int32_t& i : id) i = client.ask(origin, "/ABC123/a.fits", nullptr);
    server.talk(client);
    server.reset(id[0], NGHTTP2_REFUSED_STREAM);
    server.answer(id[1], "200", {{"content-length", "10"}}, "0123456789", 4);
    server.talk(client);
    server.reset(id[1], NGHTTP2_CANCEL);
    server.reset(id[2], 0x77);  // no code the protocol names
    // Below the half-answered id[4]: that one is cut, id[3] still owed.
    server.answer(id[4], "200", {{"content-length", "10"}}, "0123456789", 6);
    server.talk(client);
    server.goaway(id[3], NGHTTP2_ENHANCE_YOUR_CALM);
    server.talk(client);

    using Fault = H2Session::Fault;
    const struct {
        int i;
        Fault fault;
        const char* why;
    } cases[] = {
        {0, Fault::reset, "stream reset by the server (REFUSED_STREAM)\n"},
        {1, Fault::reset, "stream reset by the server (CANCEL)\n"},
        {2, Fault::reset, "stream reset by the server (error code 119)\n"},
        {4, Fault::gone, "the server went away (GOAWAY ENHANCE_YOUR_CALM)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.i);
        const H2Session::Inbox* in = client.inbox(id[c.i]);
        ASSERT_NE(in, nullptr);
        EXPECT_TRUE(in->reset);
        EXPECT_EQ(in->fault, c.fault);
        EXPECT_EQ(client.why(id[c.i]), c.why);
    }
    // What the cut stream brought stays to be taken.
    EXPECT_EQ(client.inbox(id[4])->bytes, "HTTP/2 200\r\ncontent-length: 10\r\n\r\n012345");
    EXPECT_FALSE(client.inbox(id[3])->reset);
    EXPECT_EQ(client.why(id[3]), "");
    // The server closes without answering the one it still owed: cut by
    // its going away too.
    client.lost();
    EXPECT_EQ(client.inbox(id[3])->fault, Fault::gone);
    EXPECT_EQ(client.why(id[3]), "the server went away (GOAWAY ENHANCE_YOUR_CALM)\n");

    // Without a GOAWAY, a lost connection is no server's word: a failed read.
    H2Session other;
    ASSERT_TRUE(other.start());
    const std::int32_t open = other.ask(origin, "/ABC123/a.fits", nullptr);
    other.lost();
    EXPECT_EQ(other.inbox(open)->fault, Fault::lost);
    EXPECT_EQ(other.why(open), "");
}

// A HEADERS frame that ends stream `id`, each field a literal never
// indexed, its name exactly as given: nghttp2's own server would make an
// upper-case name lower-case.
std::string raw_head(std::int32_t id, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string block;
    const auto literal = [&block](const std::string& x) {
        block.push_back(static_cast<char>(x.size()));  // short: no Huffman, one byte of length
        block += x;
    };
    for (const auto& [n, v] : fields) {
        block.push_back('\x10');
        literal(n);
        literal(v);
    }
    std::string frame;
    for (int shift : {16, 8, 0}) frame.push_back(static_cast<char>(block.size() >> shift));
    frame.push_back('\x01');  // HEADERS
    frame.push_back('\x05');  // END_STREAM | END_HEADERS
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(id >> shift));
    return frame + block;
}

// Heads nghttp2 refuses: the session resets the stream itself, and says its
// answer broke HTTP/2, never that the server reset it.
TEST_F(H2, AHeadThatBreaksHttp2IsToldFromTheServersReset) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::pair<const char*, Fields>> heads{
        {"two :status", {{":status", "200"}, {":status", "200"}, {"content-length", "0"}}},
        {"no :status", {{"content-length", "0"}}},
        {"an upper-case field name", {{":status", "200"}, {"Content-Length", "0"}}},
        {"transfer-encoding", {{":status", "200"}, {"transfer-encoding", "chunked"}}},
    };
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < heads.size(); ++i) ids.push_back(client.ask(origin, "/ABC123/a.fits", nullptr));
    server.talk(client);
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const std::string frame = raw_head(ids[i], heads[i].second);
        EXPECT_TRUE(client.feed(frame.data(), frame.size()));
    }
    server.talk(client);
    for (std::size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(heads[i].first);
        const H2Session::Inbox* in = client.inbox(ids[i]);
        ASSERT_NE(in, nullptr);
        EXPECT_TRUE(in->reset);
        EXPECT_FALSE(in->headed);
        EXPECT_EQ(in->fault, H2Session::Fault::broken);
        EXPECT_EQ(client.why(ids[i]), "answer broke HTTP/2\n");
        EXPECT_EQ(server.reset_by_client(ids[i]), NGHTTP2_PROTOCOL_ERROR);
    }
    // Only those streams: the connection goes on.
    EXPECT_FALSE(client.closing());
    EXPECT_GT(client.ask(origin, "/ABC123/b.fits", nullptr), 0);
}

}  // namespace
}  // namespace fetch
