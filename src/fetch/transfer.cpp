// One file's turn and the ranges of its streams: a file fetched over
// several connections is split, given its gaps, taken back, concluded or
// asked for again here, with the ledger's answers; its record is kept.

#include "fetch/transfer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "fetch/file/ledger.h"
#include "fetch/file/record.h"
#include "fetch/file/spans.h"
#include "fetch/progress.h"
#include "fetch/wire.h"

namespace fetch {

namespace {

// A piece is never smaller: below that its connection's round trips cost
// more than its bytes.
constexpr std::int64_t least_piece = 64 << 10;
// Where pieces begin: whole pages of the file.
constexpr std::int64_t piece_align = 64 << 10;
// How often the ranges of a file fetched in ranges are kept: what a kill
// can cost a later run is this and what the connections had on their way.
constexpr std::int64_t record_every = 2 << 20;

// The file's streams as the ledger knows them: by their place in the list.
std::vector<Lane> lanes_of(const Split& s) {
    std::vector<Lane> lanes;
    lanes.reserve(s.streams.size());
    for (std::size_t i = 0; i < s.streams.size(); ++i) {
        const Reach& r = s.streams[i]->reach;
        lanes.push_back({static_cast<int>(i), r.from, r.at, r.stop, r.asked, under_way(*s.streams[i])});
    }
    return lanes;
}

std::vector<Span> held_now(const Split& s) { return held_now(s.held, lanes_of(s)); }

}  // namespace

// Keeps what a file fetched in ranges holds with its part file.
void record(Transfer& file) {
    Split& s = file.split;
    s.unrecorded = 0;
    if (!file.wire || !file.wire->sink.is_open() || s.validator.empty()) return;
    Kept kept;
    kept.validator = s.validator;
    kept.complete = s.complete;
    kept.held = held_now(s);
    file.wire->sink.keep(kept);
}

void record_if_due(Transfer& file) {
    if (file.split.unrecorded >= record_every) record(file);
}

void keep_record(Transfer& t) {
    if (!is_piece(t) && (t.split.on || t.reach.stop >= 0)) record(t);
}

void recycle(Transfer& t) {
    // Cleared, not replaced: the strings keep their room.
    t.job.path.clear();
    t.job.localname.clear();
    t.job.has_part = false;
    t.job.part.have = 0;
    t.job.part.validator.clear();
    t.job.part.complete = -1;
    t.job.part.until = -1;
    t.job.part.held.clear();
    t.job.currentfile = t.job.tag = 0;
    t.log.reset();
    t.fetch = true;
    t.stage = Transfer::waiting;
    t.said = 0;
    t.result = 0;
    t.received = 0;
    t.keeps_value = false;
    t.began_ns = t.ended_ns = 0;
    t.outcome.turned_away = t.outcome.whole_archive = false;
    t.outcome.rerun_helps = true;
    t.outcome.status = t.outcome.err = 0;
    t.outcome.cause = Cause::other;
    t.outcome.text.clear();
    t.failure.clear();
    t.unkept = nullptr;
    t.attempt = Attempt{};
    t.reach = Reach{};
    t.owner = nullptr;
    t.own_range = t.whole_again = t.restart = false;
    t.unacted = 0;
    t.not_before_ns = 0;
    t.split.clear();
}

void settle(Transfer& t) {
    if (t.keeps_value) drop_kept(t.job.localname.c_str());
    t.keeps_value = false;
}

// Takes `x` out of its file's streams; what it wrote is held from now on.
// False when it was not among them.
bool leave(Transfer& x) {
    Split& s = file_of(x).split;
    const auto it = std::find(s.streams.begin(), s.streams.end(), &x);
    if (it == s.streams.end()) return false;
    s.streams.erase(it);
    add_span(s.held, {x.reach.from, x.reach.at});
    return true;
}

void fall_back(Transfer& t, bool again_now) {
    Wire& w = *t.wire;
    const Transfer::Stage next = again_now ? Transfer::waiting : Transfer::failed;
    if (t.split.on) {
        // Every range written is checked and stays: the file goes on from
        // them at its turn, as a later run would.
        leave(t);
        fetch_rest(t);
        t.log.cut(t.attempt.log_mark);
        t.stage = next;
        return;
    }
    if (w.sink.is_open() && w.fx.touched) {
        const std::int64_t keep = w.fx.appending ? t.job.part.have : 0;
        if (!w.fx.appending) {
            w.sink.drop_kept();
            t.job.part = PartFile{};
        }
        if (!w.sink.cut(keep)) {
            w.sink.drop_kept();
            t.job.part = PartFile{};
        }
    }
    close_wire(t);
    t.log.cut(t.attempt.log_mark);
    t.stage = next;
}

void fall_back_to_rest(Transfer& t, bool again_now) {
    Split& s = t.split;
    // Its one range so far, from where its answer began: held as a split
    // file's ranges are, which fall_back keeps.
    if (!s.on && s.may && !is_piece(t) && t.result == 0 && t.reach.at > t.reach.from) {
        s.on = true;
        s.held.clear();
        if (t.reach.from > 0) s.held.push_back({0, t.reach.from});
        s.streams.assign(1, &t);
    }
    fall_back(t, again_now);
}

std::int64_t left_to_split(const Transfer& t) {
    if (t.stage != Transfer::body_spliced && t.stage != Transfer::body_copied) return 0;
    const Split& s = is_piece(t) ? t.owner->split : t.split;
    if (!s.may || s.given_up) return 0;
    return (t.reach.stop >= 0 ? t.reach.stop : s.complete) - t.reach.at;
}

bool worth_splitting(const Transfer& t, std::int64_t setup, std::int64_t now) {
    const std::int64_t left = left_to_split(t);
    if (left < 2 * least_piece) return false;
    // In the new connection's set-up time this one goes on at its pace:
    // the body's lately. None, and it is taken to be slow.
    const std::int64_t took = now - t.reach.older.ns;
    const std::int64_t got = t.reach.at - t.reach.older.at;
    if (took <= 0 || got <= 0) return true;
    return static_cast<double>(left / 2) * static_cast<double>(took) >
           2.0 * static_cast<double>(setup) * static_cast<double>(got);
}

namespace {

// Makes `piece` the file's connection for `range`.
void set_piece(Transfer& file, Transfer& piece, Span range) {
    recycle(piece);
    piece.job.path = file.job.path;
    piece.job.localname = file.job.localname;
    piece.job.currentfile = file.job.currentfile;
    PartFile& part = piece.job.part;
    part.have = range.from;
    part.until = range.to;
    part.validator = file.split.validator;
    part.complete = file.split.complete;
    piece.owner = &file;
    piece.reach.from = piece.reach.at = range.from;
    piece.reach.stop = piece.reach.asked = range.to;
    file.split.streams.push_back(&piece);
}

}  // namespace

void split_off(Transfer& source, Transfer& piece) {
    Transfer& file = file_of(source);
    Split& s = file.split;
    if (!s.on) {
        // From now on the file's length no longer shows what it holds.
        s.on = true;
        s.held.clear();
        if (source.reach.from > 0) s.held.push_back({0, source.reach.from});
        s.streams.assign(1, &source);
        source.reach.stop = source.reach.asked = s.complete;
    }
    const std::int64_t end = source.reach.stop;
    const Reach& r = source.reach;
    const std::int64_t mid = split_point({0, r.from, r.at, r.stop, r.asked, true}, piece_align);
    source.reach.stop = mid;
    set_piece(file, piece, {mid, end});
    record(file);
}

void regain(Transfer& file) {
    Split& s = file.split;
    for (const Regained& r : regain(s.held, lanes_of(s))) {
        if (file.wire) file.wire->st.datasize -= r.rewrites;
        s.streams[static_cast<std::size_t>(r.id)]->reach.stop = r.stop;
    }
}

bool take_gap(Transfer& file, Transfer& piece) {
    const Split& s = file.split;
    const std::optional<Span> gap = first_gap(s.held, lanes_of(s), s.complete);
    if (!gap) return false;
    set_piece(file, piece, *gap);
    record(file);
    return true;
}

void drop_stream(Transfer& x) {
    Transfer& file = file_of(x);
    if (leave(x)) regain(file);
    if (&x == &file) {
        close_conn(*x.wire, false);
        return;
    }
    close_wire(x);
    x.stage = Transfer::done;
}

void conclude(Transfer& file) {
    const Split& s = file.split;
    if (whole(s.held, s.complete)) {
        progress_finish(file.wire->st, file.wire->settings(), file.job.currentfile, file.log);
        return complete(file);
    }
    fetch_rest(file);
}

void fetch_rest(Transfer& file) {
    Split& s = file.split;
    record(file);
    file.own_range = true;
    PartFile& part = file.job.part;
    part.validator = s.validator;
    part.complete = s.complete;
    hold(part, s.held);
    s.stop();
    file.reach = Reach{};
    close_wire(file);
    file.stage = Transfer::waiting;
}

void ask_whole(Transfer& file) {
    // The record stays until the plain answer replaces it: a run that ends
    // first leaves the ranges held, still true, to the next.
    PartFile afresh;
    afresh.validator = file.job.part.validator.empty() ? file.split.validator : file.job.part.validator;
    file.job.part = afresh;
    file.split.stop();
    file.reach = Reach{};
    file.own_range = false;
    file.whole_again = true;
    if (file.wire) close_wire(file);
    file.stage = Transfer::waiting;
}

std::int64_t last_moved(const Transfer& t) {
    const Attempt& a = t.attempt;
    return std::max({a.began_ns, a.asked_ns, a.answered_ns, t.reach.moved_ns});
}

std::int64_t received_so_far(const Turn& turn) {
    const auto& t = static_cast<const Transfer&>(turn);
    if (t.stage == Transfer::done || !t.wire) return t.received;
    return std::max<std::int64_t>(0, t.wire->st.datasize - t.wire->st.resumed_from);
}

std::int64_t held_bytes(const Transfer& file) {
    if (file.split.on) return span_bytes(held_now(file.split));
    return file.wire ? file.wire->st.datasize : 0;
}
}  // namespace fetch
