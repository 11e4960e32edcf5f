// The loop: turns begun within the budget, polled, stepped, and their
// events decided on; pieces of files under way on free connections; a
// failure reported at its turn.

#include "fetch/turns.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "fetch/decide.h"
#include "fetch/due.h"
#include "fetch/stream.h"
#include "fetch/ending.h"
#include "fetch/net/resolve.h"
#include "fetch/http/request.h"
#include "fetch/http/h2.h"
#include "fetch/stop.h"
#include "fetch/timers.h"
#include "fetch/wire.h"

namespace fetch {

namespace {

// Writes the message of `o` into the turn's log, which is live by then;
// returns it as printed, without its line feed.
std::string say(Log& log, const Outcome& o) {
    std::string message = o.text;
    if (o.err != 0) {
        errno = o.err;
        log.perror(o.text.c_str());
        message += std::string(": ") + std::strerror(o.err);
    } else {
        log.err(o.text);
        if (!message.empty() && message.back() == '\n') message.pop_back();
    }
    return message;
}

}  // namespace

// The one place where a failure ends the run: its message in the turn's
// log, and how it ended, for the driver; the first such end is the run's.
void Turns::end_run(Log& log, const Outcome& o) {
    const std::string message = say(log, o);
    if (ending_) return;
    ending_ = Ending{o.status, message, o.cause, o.err, o.rerun_helps && o.status != exit_local_file};
}

Turns::Turns(const Settings& settings, int connections, const Origin& origin, bool files)
    : files_(files), budget_(std::clamp(connections, 1, most_connections)), slots_(most), pieces_(most_connections) {
    Route& route = archive_.route;
    route.archive = origin;
    route.proxy = settings.proxy;
    const bool via = route.proxy.on;
    lookup_ = resolve(via ? route.proxy.host : origin.host, via ? route.proxy.port : origin.port, settings,
                      route.addresses);
    // The proxy's name is not the archive's: the driver's advice on the
    // archive's name would mislead.
    if (via && lookup_.status != 0) {
        lookup_.text = "proxy: " + lookup_.text;
        lookup_.cause = Cause::proxy;
    }
    archive_.settings = &settings;
    archive_.where = where_of(route);
    route.offer_h2 = origin.tls && h2_available();
    // A run asked for one transfer at a time gets one stream at a time.
    archive_.links->stream_cap = budget_.cap() == 1 ? 1 : static_cast<int>(most);
}

Transfer& Turns::add() {
    Transfer& t = slots_[(head_ + count_) % most];
    ++count_;
    recycle(t);
    return t;
}

void Turns::drop_first() {
    release(at(0));
    head_ = (head_ + 1) % most;
    --count_;
}

void Turns::put_aside(Transfer& t) {
    stop_pieces(t);
    if (under_way(t)) give_back(t);
    release(t);
    t.fetch = false;
}

// A transfer without a connection gives its block back for the next one;
// a file waiting for its pieces keeps its own, which counts their bytes.
void Turns::release(Transfer& t) {
    if (t.wire && !under_way(t) && t.stage != Transfer::parted) spare_.push_back(std::move(t.wire));
}

void Turns::start(Transfer& t) {
    if (!t.wire && !spare_.empty()) {
        t.wire = std::move(spare_.back());
        spare_.pop_back();
    }
    if (t.began_ns == 0) t.began_ns = now_ns();
    after(t, begin(t, archive_, open_now() > 0 || is_piece(t)));
}

// A piece is put out of use: its range goes back to its file.
void Turns::drop_piece(Transfer& p) {
    drop_stream(p);
    p.owner = nullptr;
    --pieces_in_use_;
    release(p);
}

void Turns::stop_pieces(const Transfer& file) {
    for (Transfer& p : pieces_) {
        if (p.owner == &file) drop_piece(p);
    }
}

// A piece has ended. A range whole is its file's already. A piece that
// failed gives its range back and the file goes on as on one connection:
// what the server does to ranges never fails a file that a plain request
// gets. A server that turned the connection away is asked for no more
// pieces; after any other failure the file gets no more. Only a disk that
// cannot take the bytes is the file's failure, as it would be anyway.
void Turns::piece_ended(Transfer& p) {
    Transfer& file = *p.owner;
    if (p.stage == Transfer::failed) {
        stream_failure(p);
        const Outcome why = p.outcome;
        const int streams = p.attempt.reused ? 0 : streams_beside(p);
        drop_piece(p);
        switch (after_piece_failure(why)) {
            case AfterPiece::file_fails:
                stop_pieces(file);
                fail_as(file, why);
                on_failure(file);
                release(file);
                break;
            case AfterPiece::no_more_pieces:
                took_fewer(streams);
                // Streams a server going away never acted on, or a kept
                // connection closed since: the server limits nothing, but
                // its file's turn asks again only so often.
                no_pieces_ = streams != 0;
                if (streams == 0 && !may_ask_again(++file.unacted)) file.split.given_up = true;
                break;
            case AfterPiece::no_more_for_the_file:
                file.split.given_up = true;
                break;
        }
    } else {
        p.owner = nullptr;
        --pieces_in_use_;
        release(p);
    }
}

// A piece's answer that waited longer than the quickest did waited behind
// the others' bytes: the path is full, and one connection fewer carries as
// much while holding back less that a cut or a kill would waste. A prompt
// one lets the run try one more.
void Turns::judge_piece(std::int64_t waited, int open) {
    piece_cap_ = piece_cap_after(piece_cap_, open, waited, budget_.quickest_answer(), most_connections);
}

// An idle connection takes a range nobody fetches of a file under way (what
// a run left of it), else the second half of what is left of the transfer
// with the most left, when that is worth a connection.
bool Turns::split_once() {
    if (!may_add_piece()) return false;
    Transfer* piece = nullptr;
    for (Transfer& p : pieces_) {
        if (!is_piece(p) && !under_way(p)) {
            piece = &p;
            break;
        }
    }
    if (piece == nullptr) return false;
    for (std::size_t i = 0; i < count_; ++i) {
        Transfer& t = at(i);
        const bool going = under_way(t) || t.stage == Transfer::parted;
        if (t.split.on && !t.split.given_up && going && take_gap(t, *piece)) {
            ++pieces_in_use_;
            start(*piece);
            return true;
        }
    }
    Transfer* longest = nullptr;
    std::int64_t most_left = 0;
    for (std::size_t i = 0; i < all(); ++i) {
        Transfer& t = nth(i);
        if (const std::int64_t left = left_to_split(t); left > most_left) {
            longest = &t;
            most_left = left;
        }
    }
    if (longest == nullptr) return false;
    // A connection begun now, as others end, meets a path about as free as
    // the quickest one did.
    const std::int64_t own = longest->attempt.answered_ns - longest->attempt.began_ns;
    const std::int64_t quickest = budget_.quickest_setup();
    std::int64_t setup = quickest >= 0 ? std::min(own, quickest) : own;
    // Until a piece has been tried, a late first answer may be the archive
    // staging that file (from tape, say), not what a range costs: the first
    // piece is judged by the round trips its connection and request take.
    if (!piece_tried_ && budget_.quickest_take() >= 0) setup = std::min(setup, 2 * budget_.quickest_take());
    if (!worth_splitting(*longest, setup, now_ns())) return false;
    piece_tried_ = true;
    split_off(*longest, *piece);
    ++pieces_in_use_;
    start(*piece);
    return true;
}

void Turns::step(Transfer& t) {
    after(t, advance(t));
}

// What a step of `t` has shown of the server, and what follows a failure.
void Turns::after(Transfer& t, const Events& ev) {
    const std::int64_t now = now_ns();
    const Attempt& a = t.attempt;
    if (ev.taken) budget_.taken(now - a.began_ns);
    if (ev.answered) {
        budget_.answered(a.answered_ns - a.asked_ns);
        // Open while it was answered, even if it has ended since. Over
        // HTTP/2 every stream's answer shows whether the path is full, and
        // the pieces are what a full path must do without.
        if (a.shared) judge_piece(a.answered_ns - a.asked_ns, pieces_in_use_);
        else if (is_piece(t)) judge_piece(a.answered_ns - a.asked_ns, open_now() + (under_way(t) ? 0 : 1));
    }
    if (ev.ended) budget_.ended(now - a.answered_ns);
    if (ev.restart) ask_whole(t);
    Transfer& file = file_of(t);
    record_if_due(file);
    if (ev.failed && !is_piece(t)) on_failure(t);
    if (is_piece(t) && (ev.ended || ev.failed)) piece_ended(t);
    // Its streams have all ended: the file is whole, or begun again for
    // the ranges still missing.
    if (file.stage == Transfer::parted && file.split.streams.empty()) conclude(file);
    if (file.stage == Transfer::done && file.ended_ns == 0) file.ended_ns = now;
    release(t);
}

// A failure at the transfer's turn is final, as it would be for a transfer
// of its own, unless the server turned away a connection that was opened
// beside others: then it only limits connections. Before its turn, a
// transfer turned away is begun again as soon as the budget allows, and one
// that failed of its own is made again at its turn, fresh.
//
// A stream always has others beside it on its connection: one turned away,
// or cut by its server going away, is asked again after a pause, a few
// times a turn (see most_asked_again); one cut midway so, for the rest of
// what it fetched.
void Turns::on_failure(Transfer& t) {
    const Outcome& o = t.outcome;
    const bool stream = t.attempt.shared;
    const bool gone = stream && stream_failure(t) == H2Session::Fault::gone;
    const int times = stream && (o.turned_away || gone) ? ++t.unacted : 0;
    if (o.turned_away) turned_away(t);
    const AfterFailure next = stream ? after_stream_failure(o, t.own_range, t.at_turn(), gone, times)
                                     : after_failure(o, t.own_range, t.at_turn(), t.attempt.beside_others);
    if (next == AfterFailure::ask_whole) {
        stop_pieces(t);
        return ask_whole(t);
    }
    if (next == AfterFailure::report) return give_up(t);
    stop_pieces(t);
    if (next == AfterFailure::again_later || next == AfterFailure::resume_later) {
        if (next == AfterFailure::resume_later) fall_back_to_rest(t, true);
        else fall_back(t, true);
        t.not_before_ns = now_ns() + pause_before_asking(times);
        return;
    }
    fall_back(t, next == AfterFailure::again_now);
}

// A failure at its turn that is final. A file's own (its answer cut, reset,
// silent or broken) ends only its turn: what its part file holds is kept on
// record for the next run, and the run goes on to the other files. Any
// other ends the run; so do files failing one after another with none
// answered between, as a server failing every answer would have them.
void Turns::give_up(Transfer& t) {
    const Outcome& o = t.outcome;
    const bool own = files_ && o.status == exit_network && !o.whole_archive;
    if (!own) return end_run(t.log, o);
    if (++failed_in_a_row_ >= most_failed_in_a_row) {
        Outcome many = o;
        many.cause = Cause::in_a_row;
        return end_run(t.log, many);
    }
    t.failure = say(t.log, o);
    // What every range of it holds goes on record, then its file is closed.
    stop_pieces(t);
    if (t.split.on) drop_stream(t);
    keep_record(t);
    t.received = received_so_far(t);
    if (t.wire) close_wire(t);
    t.result = exit_network;
    t.stage = Transfer::done;
}

// The server turned `t` away: the connections it takes are one fewer than
// were open, the one that failed among them; over HTTP/2, the streams.
// Streams a server going away never acted on limit nothing.
void Turns::turned_away(const Transfer& t) {
    // A connection kept open may have been closed by the server since,
    // which says nothing of how many it takes.
    if (!t.attempt.reused) took_fewer(streams_beside(t));
}

// The server takes one fewer than were open when it turned one away:
// connections, or with `streams` open on its HTTP/2 connection, streams.
void Turns::took_fewer(int streams) {
    if (streams < 0) budget_.refused(open_now() + 1);
    if (streams > 0) archive_.links->stream_cap = std::max(1, streams - 1);
}

// A new transfer may begin now: as a stream where an HTTP/2 connection has
// room, else on a connection of its own within the budget. While an HTTP/2
// connection is open, its streams are the run's: no other is opened.
bool Turns::may_begin() const {
    const Links& links = *archive_.links;
    if (links.with_room(archive_.where) != nullptr) return true;
    return !links.any_open(archive_.where) && budget_.may_open(open_now());
}

// Connections being set up at once are at most as many as those already
// taken, as a window grows in slow start: a server's full listen queue
// then drops a connection or two, not a dozen, before the run sees it.
void Turns::start_waiting(const std::function<bool()>& more) {
    int setting_up = 0;
    for (std::size_t i = 0; i < all(); ++i) setting_up += nth(i).stage == Transfer::connecting ? 1 : 0;
    std::size_t from = 1;
    while (setting_up < std::max(Budget::first, open_now() - setting_up)) {
        while (from < count_ && !(at(from).fetch && at(from).stage == Transfer::waiting && due(at(from)))) ++from;
        if (from < count_) {
            if (!may_begin()) return;
            start(at(from));
            setting_up += at(from).stage == Transfer::connecting ? 1 : 0;
            continue;
        }
        if (may_begin() && !full() && more && more()) continue;
        // No later turn to begin: the connection is free for a range. A late
        // answer holds back connections for new files, not this: the pieces
        // have rules of their own.
        if (!split_once()) return;
        ++setting_up;
    }
}

// Pieces take the connections the budget allows, while the path shows no
// sign of being full and the server has turned none away. A late answer
// stops the budget's growth, but not a second connection beside a lone
// one: the piece's answer shows whether the path was slow or only the
// archive's first byte, and a prompt one lets the budget grow again.
bool Turns::may_add_piece() const {
    const Links& links = *archive_.links;
    if (links.any_open(archive_.where)) {
        return !no_pieces_ && links.with_room(archive_.where) != nullptr && pieces_in_use_ < piece_cap_;
    }
    const int open = open_now();
    if (no_pieces_ || open >= piece_cap_) return false;
    return budget_.may_open(open) || open < std::min(Budget::first, budget_.cap());
}

// The connection of turn `i` is closed to make room: the server's queue is
// full. The current turn's is begun again at once.
void Turns::make_room(std::size_t i, Transfer& t) {
    if (const int open = open_now(); open > 1) budget_.not_taken(open - 1);
    if (is_piece(t)) return drop_piece(t);
    give_back(t);
    release(t);
    if (i == 0) start(t);
}

// Connections the server has not taken in time, and requests it leaves
// unanswered. A connection begun alone is left to wait, as it would one at
// a time.
void Turns::look_after_late(std::int64_t now) {
    const Patience p = patience();
    for (std::size_t i = 0; i < all(); ++i) {
        Transfer& t = nth(i);
        Attempt& a = t.attempt;
        if (!under_way(t) || now < late_at(t, p)) continue;
        if (t.stage == Transfer::connecting) {
            // Taken since the poll: a busy machine, not a full queue.
            if (connected_now(t)) {
                step(t);
                continue;
            }
            a.judged_late = true;
            // Begun beside others, even a connection alone now may have met
            // a queue those filled: it is begun again, once.
            if (open_now() > 1 || a.beside_others) make_room(i, t);
        } else {
            a.judged_late = true;
            // A request never acknowledged went to a connection whose last
            // handshake packet a full queue dropped: the server would take
            // it only after a second's retransmission.
            if (!request_acknowledged(t) && (open_now() > 1 || a.beside_others)) make_room(i, t);
            else budget_.unanswered(open_now());
        }
    }
}

// A range whose answer has not moved for several times what the quickest
// connection took to its first byte is taken over, so that one silent
// request never holds a run another connection could finish: a piece gives
// its range back, to the answer it was split from or to another piece
// (after two such, the file gets no more); ranges the file's own connection
// asks for by this run's choice are asked for whole. The file's own first
// answer waits as it would alone.
void Turns::take_over_stalled(std::int64_t now) {
    const Patience p = patience();
    for (std::size_t i = 0; i < all(); ++i) {
        Transfer& t = nth(i);
        if (!under_way(t) || now < stalled_at(t, p)) continue;
        if (is_piece(t)) {
            Transfer& file = *t.owner;
            drop_piece(t);
            if (++file.split.stalls >= 2) file.split.given_up = true;
            if (file.stage == Transfer::parted && file.split.streams.empty()) conclude(file);
            continue;
        }
        stop_pieces(t);
        ask_whole(t);
        release(t);
    }
}

Patience Turns::patience() const {
    Patience p;
    p.take = budget_.take_patience();
    p.answer = budget_.answer_patience();
    const std::int64_t setup = budget_.quickest_setup();
    p.stall = std::max(setup < 0 ? 0 : stalls_after * setup, least_stall);
    p.silence = archive_.settings->stall_ns;
    return p;
}

void Turns::wait_once() {
    fds_.clear();
    owners_.clear();
    const Patience waits = patience();
    Deadlines deadlines;
    bool buffered = false;
    bool splittable = false;
    for (std::size_t i = 0; i < all(); ++i) {
        Transfer& t = nth(i);
        if (!under_way(t)) continue;
        buffered = buffered || has_buffered(t);
        splittable = splittable || left_to_split(t) > 0;
        fds_.push_back({socket_of(t), events_of(t), 0});
        owners_.push_back(&t);
        deadlines.at(next_due(t, waits));
    }
    // A stream turned away is asked again after its pause, whether or not
    // anything else is under way.
    const std::int64_t now = now_ns();
    for (std::size_t i = 0; i < count_; ++i) {
        if (const Transfer& t = at(i); t.fetch && t.not_before_ns > now) deadlines.at(t.not_before_ns);
    }
    // The HTTP/2 connections follow the transfers' own.
    const std::size_t own = fds_.size();
    for (const auto& link : archive_.links->all) {
        fds_.push_back({link->fd(), link->events(), 0});
        buffered = buffered || link->pending();
    }
    if (fds_.empty() && deadlines.next() == Deadlines::none) return;
    // A signal's request to end wakes the poll, however long it would wait.
    if (stop_wake_fd() >= 0) fds_.push_back({stop_wake_fd(), POLLIN, 0});
    // A body that stalls becomes worth a piece after a while that no event
    // marks: while a connection is free, the loop looks again now and then.
    if (splittable && may_add_piece()) {
        const std::int64_t setup = budget_.quickest_setup();
        deadlines.at(now_ns() + std::clamp(setup / 2, least_look_again, most_look_again));
    }
    int timeout = deadlines.poll_timeout(now_ns());
    if (buffered) timeout = 0;
    int n = poll(fds_.data(), fds_.size(), timeout);
    if (stop_if_asked()) return;
    if (n < 0 && errno != EINTR) return end_run(at(0).log, network_failure(errno, "poll failed"));
    // What arrived on the HTTP/2 connections goes to their streams first.
    for (std::size_t i = 0; i < archive_.links->all.size(); ++i) {
        Link& link = *archive_.links->all[i];
        const pollfd& p = fds_[own + i];
        if (p.revents != 0 || link.pending()) link.pump();
    }
    // Bytes TLS or a stream holds already are read as if the poll had
    // reported them.
    for (std::size_t i = 0; i < owners_.size(); ++i) {
        if (has_buffered(*owners_[i])) {
            fds_[i].revents |= POLLIN;
            n = std::max(n, 1);
        }
    }
    for (std::size_t i = 0; n > 0 && i < owners_.size(); ++i) {
        if (fds_[i].revents == 0) continue;
        Transfer& t = *owners_[i];
        if (under_way(t)) step(t);  // not given back meanwhile
    }
    for (const auto& link : archive_.links->all) link->flush();
    archive_.links->prune();
    look_after_late(now_ns());
    take_over_stalled(now_ns());
    end_silent(now_ns());
}

// A connection that has brought nothing for the run's limit fails as a
// cut one does; the loop decides what follows, as for any failure.
void Turns::end_silent(std::int64_t now) {
    const Patience p = patience();
    for (std::size_t i = 0; i < all(); ++i) {
        Transfer& t = nth(i);
        if (!under_way(t) || now < silent_at(t, p)) continue;
        std::string from;
        append_authority(from, archive_.route.archive, true);
        const std::int64_t seconds = (now - t.attempt.heard_ns) / 1'000'000'000;
        after(t, silent(t, "no data from " + from + " for " + std::to_string(seconds) + " seconds\n"));
    }
}

int Turns::open_now() const {
    int open = archive_.links->busy();
    for (std::size_t i = 0; i < all(); ++i) open += under_way(nth(i)) && !shares_connection(nth(i)) ? 1 : 0;
    return open;
}

bool Turns::stop_if_asked() {
    const int sig = stop_asked();
    if (sig == 0) return false;
    if (!ending_) {
        for (std::size_t i = 0; i < size(); ++i) keep_record(at(i));
        Ending stopped;
        stopped.status = 128 + sig;
        stopped.signal = sig;
        ending_ = stopped;
    }
    return true;
}

int Turns::finish_first(const std::function<bool()>& more) {
    Transfer& first = at(0);
    first.log.go_live();
    if (lookup_.status != 0) end_run(first.log, lookup_);
    if (ending_) return run_ends;
    if (!first.fetch) return 0;
    for (;;) {
        if (ending_) return run_ends;
        if (first.stage == Transfer::done) {
            settle(first);
            if (first.result != exit_network) failed_in_a_row_ = 0;
            return first.result;
        }
        // Within the cap, even where the server's answers have not yet
        // shown it takes that many. One the server turned away beside
        // others is made again alone: no later turn is begun meanwhile;
        // nor while a stream turned away waits out its pause, so that the
        // room it left is still there for it.
        const bool alone = first.stage == Transfer::failed && first.outcome.turned_away;
        const bool room = open_now() < budget_.cap() || open_now() == 0 ||
                          archive_.links->with_room(archive_.where) != nullptr;
        const bool again = first.stage == Transfer::waiting || first.stage == Transfer::failed;
        if (again && due(first) && (alone ? open_now() == 0 : room)) {
            start(first);
            continue;
        }
        if (!alone && !(again && !due(first))) start_waiting(more);
        wait_once();
    }
}

}  // namespace fetch
