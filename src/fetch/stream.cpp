// One stream: a connection carrying one exchange into one sink, stepped by
// the loop. It sets the connection up, sends the request, reads the answer
// block by block (or splices a plain body), applies what the head decides
// to the part file, and ends whole, cut or failed, each as events.

#include "fetch/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "fetch/decide.h"
#include "fetch/ending.h"
#include "fetch/file/judge.h"
#include "fetch/file/sink.h"
#include "fetch/file/record.h"
#include "fetch/file/spans.h"
#include "fetch/http/chunked.h"
#include "fetch/http/exchange.h"
#include "fetch/http/header.h"
#include "fetch/http/request.h"
#include "fetch/net/conn.h"
#include "fetch/net/proxy.h"
#include "fetch/progress.h"
#include "fetch/shown.h"
#include "fetch/transfer_state.h"
#include "fetch/wire.h"

namespace fetch {

namespace {

constexpr std::size_t splice_step = 1 << 20;  // most a plain body moves per step after that
// How long a body's pace is measured over: its answer's round trip, within
// these bounds.
constexpr std::int64_t least_pace_span = 5'000'000;
constexpr std::int64_t most_pace_span = 200'000'000;

}  // namespace

// A wire whose run ended while it was open (a failure handed back to the
// driver) is closed with it: its TLS state and descriptors go too.
void WireDelete::operator()(Wire* w) const {
    close_conn(*w, false);
    w->sink.abandon();
    delete w;
}

Transfer::Transfer() = default;
Transfer::~Transfer() {
    if (wire) {
        close_conn(*wire, false);
        wire->sink.abandon();
    }
}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void close_conn(Wire& w, bool whole) {
    if (w.link == nullptr) return w.conn.close(whole);
    w.link->drop(w.sid);
    w.link = nullptr;
    w.sid = -1;
}

void close_wire(Transfer& t) {
    Wire& w = *t.wire;
    close_conn(w, false);
    w.sink.abandon();
}

namespace {

// Leaves the transfer failed; the loop decides what follows. The connection
// and the file stay as they are until then.
void fail(Transfer& t, int status, int err, std::string text, bool turned_away = false) {
    // A run that ends on it leaves the ranges written so far to the next.
    if (t.reach.stop >= 0) record(file_of(t));
    t.outcome.turned_away = turned_away;
    t.outcome.status = status;
    t.outcome.err = err;
    t.outcome.text = std::move(text);
    t.outcome.cause = Cause::other;
    t.outcome.whole_archive = false;
    t.outcome.rerun_helps = true;
    t.stage = Transfer::failed;
}

void write_failed(Transfer& t) { fail(t, exit_local_file, errno, "file write error"); }

void local_file_failed(Transfer& t) {
    const int err = errno;
    fail(t, exit_local_file, err, shown(t.job.localname));
}

// Reads the answer: from the wire's own connection, or its stream.
ssize_t pull(Wire& w, char* buf, std::size_t n) {
    if (w.link == nullptr) return w.conn.recv(buf, n);
    const ssize_t r = w.link->take(w.sid, buf, n);
    if (r > 0) w.pulled += r;
    return r;
}

}  // namespace

H2Session::Fault stream_failure(Transfer& t) {
    const Wire* w = t.wire.get();
    if (w == nullptr || w->link == nullptr) return H2Session::Fault::none;
    const H2Session::Fault fault = w->link->fault(w->sid);
    // A read of it failed: what the server did says more.
    Outcome& o = t.outcome;
    if (o.status == exit_network && o.err != 0 && o.text == "network read error") {
        if (std::string why = w->link->why(w->sid); !why.empty()) {
            o.text = std::move(why);
            o.err = 0;
        }
    }
    return fault;
}

namespace {

// Bytes of the answer received so far.
std::int64_t received(const Wire& w) { return w.link != nullptr ? w.pulled : w.conn.received(); }

// Reads into the block until it is full or the answer has ended. Returns 1
// when the block is complete (`ended` says whether the answer ended), 0
// when the rest must be waited for, -1 on a read failure (what was read of
// the block is lost). A stream's bytes come in frames, whole: what it has
// brought is a block, to be taken before a wait or its failure. `head`: the
// block is the answer's first.
int fill_block(Wire& w, bool& ended, std::size_t cap, bool head) {
    ended = false;
    while (w.got < cap) {
        const ssize_t r = pull(w, w.block + w.got, cap - w.got);
        if (r > 0) {
            w.got += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) {
            ended = true;
            return 1;
        }
        if (errno == EINTR) continue;
        if (w.link != nullptr && w.got > 0) return 1;
        if (errno == EAGAIN) return w.ex.take_early(w.block, w.got, head) ? 1 : 0;
        w.read_errno = errno;
        w.got = 0;
        return -1;
    }
    return 1;
}

// Counts `n` body bytes written at the transfer's place: the file's count
// too, for a piece.
void wrote(Transfer& t, std::int64_t n) {
    t.wire->st.datasize += n;
    Reach& r = t.reach;
    r.at += n;
    Transfer& file = file_of(t);
    // The clock only matters where a piece may be split off (its pace) or a
    // range may stall; a plain body of its own reads none.
    if (!file.split.may && r.stop < 0) return;
    const std::int64_t now = now_ns();
    if (file.split.may) {
        const std::int64_t span =
            std::clamp(t.attempt.answered_ns - t.attempt.asked_ns, least_pace_span, most_pace_span);
        if (now - r.newer.ns >= span) {
            r.older = r.newer;
            r.newer = {now, r.at};
        }
    }
    if (r.stop < 0) return;
    r.moved_ns = now;
    if (&file != &t) file.wire->st.datasize += n;
    file.split.unrecorded += n;
}

// Writes plain body bytes; false when the write failed.
bool write_plain(Transfer& t, const char* data, std::size_t n) {
    Wire& w = *t.wire;
    w.fx.touched = true;
    if (!w.sink.write(data, n)) return false;
    wrote(t, static_cast<std::int64_t>(n));
    return true;
}

// The file's progress line: a piece's bytes count in it.
void tick(Transfer& t) {
    Transfer& file = file_of(t);
    if (file.at_turn()) progress_tick(file.wire->st, file.wire->settings(), file.job.currentfile);
}

// Bytes the connection may still write of its range; -1: no limit.
std::int64_t room(const Transfer& t) { return t.reach.stop < 0 ? -1 : t.reach.stop - t.reach.at; }

int body_pipe_out() { return body_pipe(splice_step)[0]; }

void finish(Transfer& t, bool read_failed);

// The last chunk has come: what has arrived of the trailer after it is read,
// so that the connection can be kept for the next request. None is waited
// for: without it, the connection is closed instead.
void read_trailer(Wire& w) {
    const Sink none = [](const char*, std::size_t) {};
    while (w.ex.trailing()) {
        const ssize_t r = pull(w, w.block, block_size);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        w.ex.body(w.block, static_cast<std::size_t>(r), none);
    }
}

// After the bytes of one block are written: the answer has ended, or goes
// on in the stage its coding allows.
void after_block(Transfer& t, bool more) {
    Wire& w = *t.wire;
    if (w.ex.over()) read_trailer(w);
    if (!more || room(t) == 0 || w.ex.over()) return finish(t, false);
    if (w.ex.chunked()) {
        t.stage = Transfer::body_chunked;
        return;
    }
    // Bytes that TLS must decrypt cannot go straight to the file.
    t.stage = body_pipe_out() >= 0 && w.conn.raw_fd() >= 0 ? Transfer::body_spliced : Transfer::body_copied;
    w.splice_start = w.st.datasize;
}

// Writes the body bytes of one block: decoded when chunked. False when a
// write failed (the transfer has failed).
bool take_block(Transfer& t, const char* body, std::size_t n) {
    Wire& w = *t.wire;
    if (n > 0) {
        if (w.ex.chunked()) {
            bool failed = false;
            const Sink to_file = [&t, &w, &failed](const char* data, std::size_t len) {
                // Bytes of a broken chunked body are no longer the server's file.
                if (t.job.has_part && !w.ex.chunked() && !w.fx.validator_dropped) {
                    w.sink.drop_kept();
                    w.fx.validator_dropped = true;
                }
                w.fx.touched = true;
                if (!failed && !w.sink.write(data, len)) failed = true;
            };
            const Exchange::Body r = w.ex.body(body, n, to_file);
            if (failed) {
                write_failed(t);
                return false;
            }
            if (r == Exchange::Body::broken) t.log.err("body not chunked as claimed\n");
        } else if (!write_plain(t, body, n)) {
            write_failed(t);
            return false;
        }
    }
    tick(t);
    return true;
}

void ready(Transfer& t);
void fail_with(Transfer& t, const Outcome& why);

// What a step of the connection's set-up has come to: ready for the
// request, waiting on, or failed with the stage's own outcome.
void set_up(Transfer& t, Setup s) {
    Wire& w = *t.wire;
    t.attempt.taken = !w.conn.dialing();
    if (s == Setup::ready) return ready(t);
    if (s == Setup::again) {
        t.stage = w.conn.dialing() ? Transfer::connecting : Transfer::handshake;
        return;
    }
    fail_with(t, of_whole_archive(w.conn.failure()));
}

// What a step did, from what the transfer was before it: the moments of
// its events are taken here, where they happen.
Events events_since(Transfer& t, bool was_taken, bool was_answered, std::int64_t had) {
    Events ev;
    Attempt& a = t.attempt;
    ev.taken = !was_taken && a.taken;
    ev.answered = !was_answered && a.answered;
    const bool heard = t.wire && received(*t.wire) != had;
    if (ev.answered || heard) {
        const std::int64_t now = now_ns();
        if (ev.answered) a.answered_ns = now;
        if (heard) a.heard_ns = now;
    }
    ev.ended = t.stage == Transfer::done;
    ev.failed = t.stage == Transfer::failed;
    ev.restart = std::exchange(t.restart, false);
    return ev;
}

}  // namespace

Events begin(Transfer& t, Archive& to, bool beside_others) {
    // Not value-initialised: clearing its block would cost more than the
    // rest of a small file's transfer.
    if (!t.wire) t.wire.reset(new Wire);
    Wire& w = *t.wire;
    w.route = &to.route;
    w.told = to.settings;
    w.archive = &to;
    w.pulled = 0;
    w.keep = false;
    reset_transfer(w.st);
    w.sent = w.got = 0;
    w.fx = Effects{};
    // A piece asks for its range as a resume asks for the rest.
    w.fx.resuming = (t.job.has_part || is_piece(t)) && resumable(t.job.part);
    w.fx.carries_kept = t.job.has_part && w.fx.resuming;
    if (!is_piece(t)) t.reach = Reach{};
    t.attempt = Attempt{};
    t.attempt.beside_others = beside_others || !t.at_turn();
    t.attempt.began_ns = t.attempt.heard_ns = now_ns();
    t.outcome = Outcome{};
    t.result = 0;
    t.received = 0;
    t.keeps_value = false;
    t.status.clear();

    if (to.settings->F_verbose >= 2 && t.said < 1) t.log.err("Connecting...");
    t.said = std::max(t.said, 1);
    t.attempt.log_mark = t.log.mark();
    // Over TLS, an HTTP/2 connection with room carries it as one more
    // stream, or a connection an earlier answer left open carries it next:
    // nothing to set up, and nothing the budget learns of connections. Such
    // a connection may have been closed by the server meanwhile, unseen: a
    // request it turns away is asked again.
    Link* shared = to.route.archive.tls ? to.links->with_room(to.where) : nullptr;
    if (shared != nullptr || (to.route.archive.tls && to.links->take_idle(to.where, w.conn))) {
        w.link = shared;
        t.attempt.taken = t.attempt.beside_others = true;
        t.attempt.shared = shared != nullptr;
        t.attempt.reused = shared == nullptr;
        ready(t);
        return events_since(t, true, false, 0);
    }
    t.stage = Transfer::connecting;
    set_up(t, w.conn.open(to.route));
    return events_since(t, false, false, 0);
}

int socket_of(const Transfer& t) { return t.wire && t.wire->link == nullptr ? t.wire->conn.fd() : -1; }

short events_of(const Transfer& t) {
    if (t.wire->link != nullptr) return 0;
    return t.wire->conn.wants(t.stage == Transfer::sending ? POLLOUT : POLLIN);
}

bool has_buffered(const Transfer& t) {
    const Wire* w = t.wire.get();
    if (w == nullptr || t.stage < Transfer::header) return false;
    return w->link != nullptr ? w->link->news(w->sid) : w->conn.pending();
}

bool shares_connection(const Transfer& t) { return t.wire && t.wire->link != nullptr; }

int streams_beside(const Transfer& t) {
    const Link* l = t.wire ? t.wire->link : nullptr;
    if (l == nullptr) return -1;
    return l->closing() ? 0 : l->streams();
}

bool connected_now(const Transfer& t) {
    pollfd p{socket_of(t), POLLOUT, 0};
    return poll(&p, 1, 0) > 0;
}

bool request_acknowledged(const Transfer& t) {
    // A server that has finished a TLS handshake has taken the connection;
    // its acknowledgement of the request may be delayed, as it is for any
    // data after the first few segments.
    const Wire& w = *t.wire;
    if (w.link != nullptr) return true;
    return w.conn.acknowledged() && (w.conn.raw_fd() < 0 || w.sent == w.request.size());
}

void give_back(Transfer& t) {
    close_wire(t);
    t.stage = Transfer::waiting;
}

void fail_as(Transfer& t, const Outcome& why) { fail_with(t, why); }

namespace {

// Leaves the transfer failed for an outcome met in a layer below, or
// elsewhere: its cause goes with it.
void fail_with(Transfer& t, const Outcome& why) {
    fail(t, why.status, why.err, why.text, why.turned_away);
    t.outcome.cause = why.cause;
    t.outcome.whole_archive = why.whole_archive;
    t.outcome.rerun_helps = why.rerun_helps;
}

void send_request(Transfer& t) {
    Wire& w = *t.wire;
    while (w.sent < w.request.size()) {
        const char* rest = w.request.data() + w.sent;
        const std::size_t left = w.request.size() - w.sent;
        const ssize_t n = w.conn.send(rest, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            // A request that cannot be sent in full is not fatal: the
            // server may still have answered.
            break;
        }
        w.sent += static_cast<std::size_t>(n);
    }
    t.stage = Transfer::header;
    t.attempt.asked_ns = now_ns();
}

// A connection of its own whose TLS chose HTTP/2 becomes one the run's
// transfers share, the transfer its first stream. False when the session
// cannot be made: the transfer has failed.
bool share(Transfer& t) {
    Wire& w = *t.wire;
    auto link = std::make_unique<Link>(std::move(w.conn), w.archive->where);
    w.conn = Conn{};
    if (!link->start()) {
        fail_with(t, of_whole_archive(network_failure(0, "HTTP/2 set-up failed\n")));
        return false;
    }
    w.link = link.get();
    t.attempt.shared = true;
    w.archive->links->all.push_back(std::move(link));
    return true;
}

// Sends the request: over the transfer's own connection, or as a stream.
// False when the shared connection could take no stream: the transfer was
// turned away, to be asked again.
bool ask(Transfer& t) {
    Wire& w = *t.wire;
    const PartFile* resume = w.fx.resuming ? &t.job.part : nullptr;
    if (w.link == nullptr) {
        const Route& route = *w.route;
        // Over TLS the connection may carry the next file's request too;
        // plain HTTP asks for one answer a connection.
        w.keep = w.conn.tls();
        compose_request(w.request, t.job.path.c_str(), route.archive, resume,
                        route.absolute() ? &route.proxy : nullptr, w.keep);
        t.stage = Transfer::sending;
        send_request(t);
        return true;
    }
    w.sid = w.link->ask(w.route->archive, t.job.path.c_str(), resume);
    t.stage = Transfer::header;
    t.attempt.asked_ns = now_ns();
    // Its turn's streams were turned away enough: this one's answer stands
    // as one connection's alone would.
    if (!may_ask_again(t.unacted + 1)) t.attempt.beside_others = false;
    if (w.sid >= 0) return true;
    w.link = nullptr;
    fail(t, exit_network, 0, "the HTTP/2 connection took no more streams\n", true);
    return false;
}

// The connection can carry the request.
void ready(Transfer& t) {
    Wire& w = *t.wire;
    if (w.link == nullptr && w.conn.h2() && !share(t)) return;
    if (w.settings().F_verbose >= 2 && t.said < 2) {
        if (w.link != nullptr) t.log.err("\rProtocol: HTTP/2\n");
        else if (w.conn.tls()) t.log.err("\rProtocol: HTTP/1.1\n");
        t.log.err("\rWaiting...   ");
    }
    t.said = 2;
    t.attempt.log_mark = t.log.mark();

    // Truncating in open() rather than afterwards: ext4 writes a file that
    // was truncated by ftruncate out to disk when it is closed, which costs
    // a disk write per file and halves the speed. A file being resumed keeps
    // its bytes until the answer shows whether they stay.
    // A part file an earlier run left keeps its bytes until then too, so
    // that a run stopped before the answer leaves it as it was.
    // A piece writes into its file's part file, which is there already.
    const bool keeps_bytes = is_piece(t) || (t.job.has_part && holds_bytes(t.job.part));
    if (!ask(t)) return;
    w.ex.start(w.st, w.link != nullptr ? Exchange::Carrier::stream
                     : w.keep          ? Exchange::Carrier::keeps
                                       : Exchange::Carrier::closes);
    const bool opened = w.sink.open(t.job.localname.c_str(), !is_piece(t), keeps_bytes);
    w.fx.touched = !keeps_bytes;
    if (!opened) return local_file_failed(t);
    progress_start(w.st);
}

// The body's bytes in the first block go in, and the body goes on in its
// stage. Where the framing ends the body before the block does, what the
// block holds past it is no part of it.
void take_first(Transfer& t, const char* body, std::size_t n, bool ended) {
    Wire& w = *t.wire;
    if (!w.ex.chunked()) n = w.ex.plain(n);
    if (const std::int64_t r = room(t); r >= 0) n = std::min(n, static_cast<std::size_t>(r));
    if (!take_block(t, body, n)) return;
    after_block(t, !ended);
}

// A piece's answer is written only when it is exactly the range asked for,
// of the same version: anything else would put bytes at a wrong place.
void on_piece_header(Transfer& p, const HeaderInfo& h, std::size_t got, bool ended) {
    Wire& w = *p.wire;
    const Split& s = p.owner->split;
    if (has_status(h, "503") || has_status(h, "429")) return fail(p, exit_not_ok, 0, "", true);
    RangeAsked asked;
    asked.first = p.reach.from;
    asked.end = p.reach.asked;
    asked.complete = s.complete;
    asked.validator = s.validator;
    asked.value_needed = true;
    // Nothing of it is written; its range goes back.
    if (judge_range(h, asked) != RangeFit::fits) return fail(p, exit_network, 0, "");
    if (!w.sink.seek(p.reach.from)) return local_file_failed(p);
    p.reach.older = p.reach.newer = {now_ns(), p.reach.at};
    p.reach.moved_ns = p.reach.older.ns;
    w.st.filesize = p.reach.asked - p.reach.from;
    w.got = 0;
    take_first(p, w.block + h.header_len, got - h.header_len, ended);
}

// What the file's own answer allows: pieces when its value is kept and its
// length known; its range, when it asked for one.
void set_reach(Transfer& t, const Decision& d) {
    const Wire& w = *t.wire;
    const PartFile& part = t.job.part;
    Split& s = t.split;
    s.stop();
    t.reach.from = t.reach.at = w.fx.appending ? part.have : 0;
    t.reach.older = t.reach.newer = {now_ns(), t.reach.at};
    t.reach.moved_ns = t.reach.older.ns;
    if (!t.job.has_part || t.result != 0 || w.ex.chunked()) return;
    if (w.fx.appending) {
        s.validator = part.validator;
        s.complete = w.st.filesize;
    } else {
        s.validator = d.keep.validator;
        s.complete = d.keep.complete;
    }
    s.may = !t.whole_again && !s.validator.empty() && s.complete > 0;
    t.reach.asked = s.complete;
    if (!w.fx.appending) return;
    // An answer to a range is cut off where the range ends, whatever the
    // server sends after it, and what it brings is kept on record as it
    // comes: the rest of a file, or the first gap of a file fetched in ranges.
    s.on = true;
    if (part.have > 0) s.held.push_back({0, part.have});
    for (const Span& x : part.held) add_span(s.held, x);
    s.streams.push_back(&t);
    t.reach.stop = t.reach.asked = part.until >= 0 ? part.until : s.complete;
}

// Asking for a login is the proxy's own answer, never the archive's. Some
// proxies (tinyproxy) refuse a wrong password with 401: one that asks for
// the proxy's login, or for none of the archive's, is the proxy's too; and
// so is one without Via to a request that carried the proxy's password, as
// a proxy adds Via to every answer it forwards, never to its own.
bool from_proxy(const HeaderInfo& h, const Route& route) {
    if (has_status(h, "407")) return true;
    if (!has_status(h, "401")) return false;
    return h.proxy_authenticate || !h.www_authenticate || (!route.proxy.auth.empty() && !h.via);
}

bool redirects(const HeaderInfo& h) {
    for (const char* code : {"301", "302", "303", "307", "308"}) {
        if (has_status(h, code)) return true;
    }
    return false;
}

// A Location value as it may be shown: a line's worth at most, cut where a
// character begins, control bytes spelled out.
std::string shown_location(std::string_view value) {
    constexpr std::size_t most = 256;
    if (value.size() <= most) return shown(value);
    std::size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return shown(value.substr(0, cut)) + "...";
}

// Applies what decide() made of the answer's first block.
void on_header(Transfer& t, std::size_t got, bool ended) {
    Wire& w = *t.wire;
    const HeaderInfo& h = w.ex.read_head(w.block, got);
    if (is_piece(t)) return on_piece_header(t, h, got, ended);
    if (const Route& route = *w.route; route.absolute() && from_proxy(h, route)) {
        const std::string_view line(w.block, std::strcspn(w.block, "\r\n"));
        const std::string_view status = line.substr(std::min(line.size(), line.find(' ') + 1));
        Outcome refused = network_failure(0, proxy_name(route.proxy) + " refused the request: \"" + shown(status) + "\"\n");
        refused.cause = Cause::proxy;
        refused.whole_archive = true;
        refused.rerun_helps = of_the_moment(h.status);
        return fail_with(t, refused);
    }
    const PartFile& part = t.job.part;
    Asked asked;
    asked.part = t.job.has_part ? &part : nullptr;
    asked.resuming = w.fx.resuming;
    asked.own_range = t.own_range;
    asked.beside_others = t.attempt.beside_others;
    asked.ended = ended;
    const Decision d = decide(h, asked);

    switch (d.action) {
        case Decision::turned_away:
            return fail(t, exit_not_ok, 0, "", true);
        case Decision::restart:
            // Asked again at once with the plain request, by the loop.
            if (!t.own_range) t.said = 0;
            close_wire(t);
            t.restart = true;
            t.stage = Transfer::waiting;
            return;
        case Decision::append:
            w.fx.appending = true;
            break;
        case Decision::afresh:
            if (t.job.has_part && holds_bytes(part)) {
                w.fx.touched = true;
                if (!w.sink.cut(0)) return local_file_failed(t);
            }
            break;
        case Decision::whole:
            break;
    }

    const char* body = w.block;
    std::size_t n = got;
    t.result = d.result;
    if (!h.http) {
        t.log.err("No header.\n");
    } else {
        t.status = shown(h.status);
        if (d.result != 0 && w.settings().F_verbose >= 1) {
            t.log.errf("Header return val \"%s\"\n", shown(h.status).c_str());
            // A redirect is not followed: where it points is what to do.
            if (redirects(h) && !h.location.empty()) t.log.err("Location: " + shown_location(h.location) + "\n");
        }
        if (h.has_length) w.st.filesize = h.content_length;
        for (int i = 0; i < h.chunked_lines && w.settings().F_verbose >= 1; ++i) {
            t.log.err("server is using TE: chunked\n");
        }
    }
    body += w.ex.body_offset();
    n -= w.ex.body_offset();

    const bool whole = d.action == Decision::whole;
    if (w.fx.appending || whole) {
        // Counts, progress and the length check are of the whole file.
        w.st.datasize = w.st.resumed_from = part.have + span_bytes(part.held);
        if (whole) w.st.filesize = part.have;
        else if (h.range.complete >= 0) w.st.filesize = h.range.complete;
        else w.st.filesize = h.has_length ? part.have + h.content_length : 0;
        if (!w.sink.seek(part.have)) return local_file_failed(t);
    } else if (t.job.has_part) {
        w.fx.touched = true;
        if (!d.keep.validator.empty()) w.sink.keep(d.keep);
        else if (d.drop) w.sink.drop_kept();
        w.fx.carries_kept = !d.keep.validator.empty();
        t.unkept = d.result == 0 && d.keep.validator.empty() ? why_unkept(h) : nullptr;
    }
    w.got = 0;
    if (whole) {
        tick(t);
        return finish(t, false);
    }
    set_reach(t, d);
    take_first(t, body, n, ended);
}

// Moves what has arrived of a plain body into the file through the pipe.
void splice_some(Transfer& t) {
    Wire& w = *t.wire;
    const int* pipefd = body_pipe(splice_step);
    // A few steps at a time, so that a fast answer does not keep the
    // others' servers waiting.
    for (int steps = 0; steps < 4; ++steps) {
        std::size_t want = splice_step;
        if (const std::int64_t r = room(t); r >= 0) {
            if (r == 0) return finish(t, false);
            want = std::min(want, static_cast<std::size_t>(r));
        }
        const ssize_t in = splice(w.conn.raw_fd(), nullptr, pipefd[1], nullptr, want,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (in == 0) return finish(t, false);
        if (in < 0) {
            if (errno == EAGAIN) return;
            if (errno == EINTR) continue;
            // The pipe is empty here, so the plain copy can take over.
            if (errno == EINVAL) {
                t.stage = Transfer::body_copied;
                return;
            }
            // A failed read loses the block it was filling, as a block-wise
            // copy would: keep only the whole blocks.
            // A file fetched in ranges has others' bytes after this one's.
            const int err = errno;
            const auto whole_block = static_cast<std::int64_t>(block_size);
            const std::int64_t whole =
                w.splice_start + (w.st.datasize - w.splice_start) / whole_block * whole_block;
            if (t.reach.stop < 0 && w.sink.cut(whole)) w.st.datasize = whole;
            w.read_errno = err;
            return finish(t, true);
        }
        w.fx.touched = t.attempt.answered = true;
        w.conn.count(in);
        if (!w.sink.drain(pipefd[0], static_cast<std::size_t>(in), w.block, block_size)) return write_failed(t);
        wrote(t, in);
        tick(t);
        if (room(t) == 0) return finish(t, false);
    }
}

}  // namespace

void complete(Transfer& t) {
    Wire& w = *t.wire;
    TransferState& st = w.st;
    const Settings& settings = w.settings();
    // A whole file is published as it is: it carries nothing of the tool's.
    // It keeps its value until it is published (settle), at its turn or
    // later, so that a run that dies meanwhile leaves it to be resumed;
    // even at its turn other transfers are stepped before that.
    if (t.result == 0 && (w.fx.carries_kept || t.split.on)) {
        t.keeps_value = true;
        if (t.split.on) record(t);
    }
    t.reach.stop = -1;
    if (settings.F_progress > 0 || settings.F_verbose >= 1) t.log.err("\n");
    // A failed close can mean the data never reached the disk: such a part
    // file must not be continued.
    if (!w.sink.close()) {
        const int err = errno;
        if (t.job.has_part) drop_kept(t.job.localname.c_str());
        t.job.part = PartFile{};
        t.split.on = false;
        t.keeps_value = false;
        return fail(t, exit_local_file, err, "file write error");
    }
    // An answer that ended where its framing says leaves its connection to
    // the next request, unless the server closes it or has sent more.
    if (w.keep && w.ex.reusable() && w.conn.ready() && w.conn.quiet()) {
        w.archive->links->park(w.archive->where, w.conn);
    } else {
        close_conn(w, true);
    }
    t.received = st.datasize - st.resumed_from;
    t.stage = Transfer::done;
}

namespace {

// The body ended before its length, `held` bytes of the file's `length` in
// its part file.
void cut_short(Transfer& t, std::int64_t held, std::int64_t length) {
    char text[96];
    std::snprintf(text, sizeof text, "incomplete body: %lld of %lld bytes\n", static_cast<long long>(held),
                  static_cast<long long>(length));
    fail(t, exit_network, 0, text);
}

// A connection of a file fetched in ranges has ended its body.
void end_range(Transfer& t, bool read_failed) {
    Wire& w = *t.wire;
    Transfer& file = file_of(t);
    if (read_failed || t.reach.at < t.reach.stop) {
        progress_finish(file.wire->st, w.settings(), file.job.currentfile, file.log);
        if (read_failed) return fail(t, exit_network, w.read_errno, "network read error");
        return cut_short(t, held_bytes(file), file.split.complete);
    }
    // The server may still be sending what lies past the range: not waited
    // for. An answer read to its end leaves its TLS session to be resumed.
    close_conn(w, t.reach.stop == t.reach.asked);
    if (&t != &file) {
        if (!w.sink.close()) {
            // The bytes may never have reached the disk: nothing of the
            // file is vouched for any more.
            const int err = errno;
            drop_kept(file.job.localname.c_str());
            file.split.validator.clear();
            return fail(t, exit_local_file, err, "file write error");
        }
        t.stage = Transfer::done;
    } else {
        t.stage = Transfer::parted;
    }
    leave(t);
    record(file);
}

void finish(Transfer& t, bool read_failed) {
    if (t.reach.stop >= 0) return end_range(t, read_failed);
    Wire& w = *t.wire;
    TransferState& st = w.st;
    progress_finish(st, w.settings(), t.job.currentfile, t.log);
    if (read_failed) return fail(t, exit_network, w.read_errno, "network read error");
    const Exchange::End end = w.ex.end(w.conn.cut());
    if (end == Exchange::End::chunked_short) {
        return fail(t, exit_network, 0, "incomplete body: chunked data ended early\n");
    }
    if (t.result == 0 && !w.ex.announced_chunked() && st.filesize > 0 && st.datasize < st.filesize) {
        return cut_short(t, st.datasize, st.filesize);
    }
    // Without close_notify, only a length or the last chunk shows that the
    // server's close was the body's end and not a cut.
    if (t.result == 0 && end == Exchange::End::cut) {
        return fail(t, exit_network, 0, "incomplete body: the connection ended without TLS close_notify\n");
    }
    complete(t);
}

// The answer's blocks, as far as they have arrived.
void read_answer(Transfer& t) {
    Wire& w = *t.wire;
    for (int blocks = 0; blocks < 64 && t.stage >= Transfer::header && t.stage <= Transfer::body_copied;
         ++blocks) {
        if (t.stage == Transfer::body_spliced) {
            splice_some(t);
            if (t.stage == Transfer::body_spliced) return;
            continue;
        }
        bool ended = false;
        const std::size_t before = w.got;
        std::size_t cap = block_size;
        if (const std::int64_t left = room(t); left >= 0 && t.stage != Transfer::header) {
            if (left == 0) return finish(t, false);
            cap = std::min(cap, static_cast<std::size_t>(left));
        }
        if (const std::int64_t want = w.ex.want(); want >= 0 && t.stage != Transfer::header) {
            if (want == 0) return finish(t, false);
            cap = std::min(cap, static_cast<std::size_t>(want));
        }
        const int r = fill_block(w, ended, cap, t.stage == Transfer::header);
        if (w.got > before || ended) t.attempt.answered = true;
        if (r == 0) return;
        if (t.stage == Transfer::header) {
            // An interim answer is passed over: the final one follows it.
            bool interim = false;
            while (const std::size_t k = r > 0 ? w.ex.drop_interim(w.block, w.got) : 0) {
                w.got -= k;
                interim = true;
            }
            if (interim && !ended) continue;
            if (r < 0 || (ended && w.got == 0)) {
                // Closed or reset before any answer: a server that limits
                // connections turns one away so; the loop says how often it
                // is asked again. A stream says what its server did to it;
                // a close is no failed call: say what happened.
                if (std::string why = w.link != nullptr ? w.link->why(w.sid) : ""; !why.empty()) {
                    return fail(t, exit_network, 0, std::move(why), true);
                }
                return fail(t, exit_network, r < 0 ? w.read_errno : ENODATA, "network read error", true);
            }
            on_header(t, w.got, ended);
            continue;
        }
        if (r < 0) return finish(t, true);
        const std::size_t n = w.got;
        w.got = 0;
        if (n == 0) return finish(t, false);
        w.block[n] = '\0';
        if (t.stage == Transfer::body_copied) {
            if (!write_plain(t, w.block, w.ex.plain(n))) return write_failed(t);
            tick(t);
            if (ended || room(t) == 0 || w.ex.over()) return finish(t, false);
            continue;
        }
        if (!take_block(t, w.block, n)) return;
        after_block(t, !ended);
    }
}

}  // namespace

Events advance(Transfer& t) {
    Wire& w = *t.wire;
    const bool was_taken = t.attempt.taken;
    const bool was_answered = t.attempt.answered;
    const std::int64_t had = received(w);
    switch (t.stage) {
        case Transfer::connecting:
        case Transfer::handshake:
            set_up(t, w.conn.connect());
            break;
        case Transfer::sending:
            send_request(t);
            break;
        default:
            read_answer(t);
            break;
    }
    return events_since(t, was_taken, was_answered, had);
}

Events silent(Transfer& t, std::string text) {
    const bool was_taken = t.attempt.taken;
    const bool was_answered = t.attempt.answered;
    const std::int64_t had = received(*t.wire);
    // What did arrive of the answer is taken as its first block, so that
    // its body's bytes are kept for a rerun, as a cut answer's would be.
    if (t.stage == Transfer::header && t.wire->got > 0) on_header(t, t.wire->got, false);
    if (under_way(t)) {
        if (t.stage >= Transfer::body_chunked) {
            // As a cut body: its progress line ends before the message.
            Transfer& file = file_of(t);
            progress_finish(file.wire->st, t.wire->settings(), file.job.currentfile, file.log);
        }
        fail(t, exit_network, 0, std::move(text));
    }
    return events_since(t, was_taken, was_answered, had);
}

}  // namespace fetch
