// The HTTP/2 session against whatever a server sends: two streams asked (one
// a resume), the server's SETTINGS, then the input's bytes in pieces of the
// size its first byte sets, each stream's answer drained after every piece
// as the connection above drains it, and the connection lost at the end.
// Nothing may crash, and what the session says of each stream must hold
// together.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fetch/http/h2.h"

namespace {

[[noreturn]] void broken(const std::string& why) {
    std::fprintf(stderr, "h2_fuzz: %s\n", why.c_str());
    std::abort();
}

void drain_output(fetch::H2Session& s) {
    // Bounded: a session that always has more to say is a fault too.
    for (int i = 0; i < 100000; ++i) {
        if (s.output().empty()) return;
    }
    broken("the session never stops sending");
}

// Takes what the stream has brought, and checks what it says of itself.
void drain(fetch::H2Session& s, std::int32_t id, std::string& got) {
    fetch::H2Session::Inbox* in = s.inbox(id);
    if (in == nullptr) broken("a stream asked and not dropped is unknown");
    if (!in->headed && !in->bytes.empty()) broken("bytes before the stream's head");
    if (in->ended && in->reset) broken("a stream both ended whole and reset");
    if (in->reset && in->fault == fetch::H2Session::Fault::none) broken("a stream reset for no reason");
    const std::string why = s.why(id);
    if (!why.empty() && (why.back() != '\n' || why.find('\n') != why.size() - 1)) {
        broken("a stream's message is not one line: " + why);
    }
    if (!why.empty() && !in->reset) broken("a message for a stream not reset");
    got.append(in->bytes, in->taken);
    in->bytes.clear();
    in->taken = 0;
    if (in->headed && got.compare(0, 7, "HTTP/2 ") != 0) broken("a head that is no status line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 16) return -1;
    if (!fetch::h2_available()) broken("libnghttp2 cannot be loaded");
    fetch::H2Session s;
    if (!s.start()) broken("the session cannot be made");
    fetch::Origin origin;
    origin.tls = true;
    origin.host = "archive.example";
    origin.port = 443;
    fetch::PartFile resume;
    resume.have = 100;
    resume.validator = "Tue, 01 Dec 2026 10:00:00 GMT";
    const std::int32_t ids[] = {s.ask(origin, "/ABC123/index.txt", nullptr),
                                s.ask(origin, "/ABC123/obj/1.fits", &resume)};
    if (ids[0] != 1 || ids[1] != 3) broken("the first streams are not 1 and 3");
    drain_output(s);
    // An empty SETTINGS: the server's preface, so that the input's frames
    // are read as frames, not refused at once.
    static const char settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    if (!s.feed(settings, sizeof settings)) broken("the server's preface is refused");

    std::string got[2];
    const std::size_t piece = 1 + data[0];
    bool open = true;
    for (std::size_t at = 1; at < size && open; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        open = s.feed(reinterpret_cast<const char*>(data + at), n);
        drain_output(s);
        for (int i = 0; i < 2; ++i) drain(s, ids[i], got[i]);
    }
    s.lost();
    if (!s.closing()) broken("a lost session takes new streams");
    for (int i = 0; i < 2; ++i) {
        drain(s, ids[i], got[i]);
        const fetch::H2Session::Inbox* in = s.inbox(ids[i]);
        if (!in->ended && !in->reset) broken("a stream neither ended nor reset once the connection is lost");
        s.drop(ids[i]);
    }
    if (s.streams() != 0) broken("streams left after every one was dropped");
    return 0;
}
