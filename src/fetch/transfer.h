#pragma once

// One file's turn, as the loop holds it: its job and messages, the stream
// of its own connection, and, once others fetch parts of it, the ranges
// its pieces write. A piece is a transfer too, of its file's turn. What the
// streams do is in stream.h; what the file's ranges come to is here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fetch/ending.h"
#include "fetch/fetch.h"
#include "fetch/link.h"
#include "fetch/log.h"
#include "fetch/net/route.h"
#include "fetch/outcome.h"

namespace fetch {

/// Where every transfer of a run goes, and what the run was told.
struct Archive {
    Route route;
    const Settings* settings = nullptr;
    Links* links = &run_links();  // the HTTP/2 connections whose streams transfers share
    std::string where;             // what its connections reach, as where_of() says
};

/// One connection of a transfer: made fresh for each, so that nothing of an
/// earlier one is carried over.
struct Attempt {
    bool beside_others = false;  // begun before its turn, or with others open
    bool taken = false;          // the connection was made
    bool answered = false;       // a byte of the answer, or its end, has arrived
    bool judged_late = false;    // its delay has been looked at once
    bool shared = false;         // a stream on an HTTP/2 connection
    bool reused = false;         // on a connection an earlier answer kept open
    std::size_t log_mark = 0;    // the log's end before what this connection adds to it
    std::int64_t began_ns = 0;   // when it was begun (monotonic)
    std::int64_t asked_ns = 0;   // when its request was sent whole
    std::int64_t answered_ns = 0;
    std::int64_t heard_ns = 0;   // when bytes last arrived on it, or it was begun
};

/// Where one connection's body goes in a file fetched in ranges.
struct Reach {
    std::int64_t from = 0;   // the file offset of the body's first byte
    std::int64_t at = 0;     // of the next byte to come
    std::int64_t stop = -1;  // where the body is cut off; -1: the file is not fetched in ranges
    std::int64_t asked = 0;  // where the request asked it to end: the furthest `stop` may go back to
    std::int64_t moved_ns = 0;  // when its answer began or last brought bytes (monotonic)
    // Two recent moments of the body (monotonic ns, and `at` then), at
    // least a connection's set-up time apart: its pace lately, which a
    // stalled body shows at once and its average would hide.
    struct Mark {
        std::int64_t ns = 0;
        std::int64_t at = 0;
    } older, newer;
};

struct Transfer;

/// What a file's own transfer knows of the file's ranges, once others may
/// fetch some of it.
struct Split {
    bool may = false;          // its answer allows it: a value kept, its length known, not chunked
    bool on = false;           // it is fetched in ranges: `held` and `streams` are in use
    // A piece failed or an answer to a range did not fit: no more pieces of
    // the file for the rest of the run, so that no server draws a storm.
    bool given_up = false;
    int stalls = 0;            // pieces taken over for making no progress
    std::string validator;     // what ranges are asked for If-Range with
    std::int64_t complete = 0; // the file's length
    std::vector<Span> held;    // ranges written whole, in order, apart
    std::vector<Transfer*> streams;  // the transfers writing ranges now: its own and its pieces'
    std::int64_t unrecorded = 0;     // bytes written since the held ranges were last kept

    /// No longer fetched in ranges: what was held is the part file's now, or
    /// gone. What the run learned of the file's pieces stays.
    void stop() {
        may = on = false;
        held.clear();
        streams.clear();
        unrecorded = 0;
    }
    /// As new, for another file's turn.
    void clear() {
        stop();
        given_up = false;
        stalls = 0;
    }
};

/// A transfer's connection, block and decoder, while it runs.
struct Wire;
struct WireDelete {
    void operator()(Wire* w) const;
};
using WirePtr = std::unique_ptr<Wire, WireDelete>;

/// One file's transfer, moved through its stages by the loop in turns.cpp.
/// A transfer that runs before its turn holds its messages in its log. Its
/// step functions never end the process: a failure leaves it `failed` with
/// an outcome, and the loop decides whether that is final.
struct Transfer : Turn {
    enum Stage {
        waiting,       // not begun, or given back to be begun again
        connecting,    // the connection is being set up
        handshake,     // its TLS handshake is under way
        sending,       // the request is going out
        header,        // the answer's first block is coming in
        body_chunked,  // a chunked body, block by block through the decoder
        body_spliced,  // a plain body, socket to file through a pipe
        body_copied,   // a plain body, copied where the file refuses splice
        parted,        // its own range is whole: it waits for its pieces
        done,          // ended well or with a status other than "200"; result holds which
        failed,        // ended early: outcome says why
    };

    Stage stage = waiting;
    int said = 0;               // the -v -v stages of this request already in the log
    int result = 0;             // once done: 0, or 4 for a status other than "200"
    bool keeps_value = false;   // done, its value kept until it is published
    Outcome outcome;            // once failed
    Attempt attempt;
    WirePtr wire;
    Reach reach;                // its connection's range, when the file is fetched in ranges
    Split split;                // a data file's ranges
    Transfer* owner = nullptr;  // a piece: the file's own transfer, whose range it fetches
    // The ranges it asks for are this run's choice, after a split: whatever
    // goes wrong with them makes the file be asked for whole instead.
    bool own_range = false;
    bool whole_again = false;   // asked for whole again this run: no ranges of it any more
    bool restart = false;       // its answer showed it must be asked for whole, at once
    // Its streams the server turned away or cut by going away, this turn
    // (see most_asked_again), and when the next may be asked (monotonic ns).
    int unacted = 0;
    std::int64_t not_before_ns = 0;

    Transfer();
    ~Transfer();
    Transfer(Transfer&&) noexcept;
    Transfer& operator=(Transfer&&) noexcept;

    bool at_turn() const { return log.live(); }
};

/// True for a piece: a transfer of a range of another's file.
inline bool is_piece(const Transfer& t) { return t.owner != nullptr; }

/// True while the transfer has a connection open.
inline bool under_way(const Transfer& t) {
    return t.stage >= Transfer::connecting && t.stage <= Transfer::body_copied;
}

/// Makes `t`, whose turn is over, the next turn's: as a new one, but with
/// its strings' room kept.
void recycle(Transfer& t);

/// At the turn of a transfer that has ended: what the part file keeps for
/// resuming is removed once it is whole.
void settle(Transfer& t);

/// The ranges of a file fetched over several connections. A transfer under
/// way whose answer allows it (see Split::may), or a piece, can give the
/// second half of what it has left to a piece: a transfer of its own, with
/// its own connection, that asks for that range If-Range the file's value
/// and writes it at its place in the same part file. What is whole is kept
/// with the part file as it goes, so that a later run asks only for the
/// rest. The file's own transfer stays the file's: its turn, log and
/// progress line, and it ends once every range is whole.

/// The file's transfer of `t`, itself or its owner.
inline Transfer& file_of(Transfer& t) { return is_piece(t) ? *t.owner : t; }

/// Bytes `t` has yet to fetch of its range, or of the file; 0 when it cannot
/// give any away: not in its body, or its file allows no pieces.
std::int64_t left_to_split(const Transfer& t);

/// True when a new connection, which takes `setup` ns to its first byte,
/// would bring half of what `t` has left well before `t` would at its pace
/// lately; `now` the monotonic clock.
bool worth_splitting(const Transfer& t, std::int64_t setup, std::int64_t now);

/// Makes `piece`, not in use, fetch the second half of what `source` has
/// left; `source` stops where it begins. Begin it next.
void split_off(Transfer& source, Transfer& piece);

/// Answers of `file` that go on past where they were stopped take back the
/// ranges nobody fetches right after them, up to where they were asked to
/// end: a range given back costs no new request while such an answer heads
/// there.
void regain(Transfer& file);

/// Makes `piece` fetch the first range of `file` that nobody holds or
/// fetches; false when there is none.
bool take_gap(Transfer& file, Transfer& piece);

/// Ends the range of `stream` (a piece, or a file's own transfer) early:
/// what it wrote is held, the rest goes back to the range it was split
/// from where that can still take it, and its connection is closed. A piece
/// is free after.
void drop_stream(Transfer& stream);

/// A file whose streams have all ended: it is whole and done, or begun
/// again for the ranges still missing.
void conclude(Transfer& file);

/// Begins the file of `file` again, after its streams were dropped: it asks
/// for the first range missing, as a rerun would.
void fetch_rest(Transfer& file);

/// Begins the file of `file` again from its first byte, with the plain
/// request, after what it fetched in ranges went wrong; its pieces must be
/// dropped first. What its part file held no longer counts. Once a run.
void ask_whole(Transfer& file);

/// Puts what the part file of `t`, a file fetched in ranges, holds on record
/// now, as the next run should find it; nothing for a piece or another file.
void keep_record(Transfer& t);

/// When the stream's answer last moved: its request, its first byte, or its
/// latest bytes written.
std::int64_t last_moved(const Transfer& t);

/// Bytes the file's part file holds of it now.
std::int64_t held_bytes(const Transfer& file);

/// A failed transfer goes back to its part file's state before the answer
/// (the bytes it held when resuming, or nothing), its answer's messages are
/// dropped, and it waits to be begun again, fresh: at once when
/// `again_now`, else it stays `failed` until the loop begins it.
void fall_back(Transfer& t, bool again_now);

/// As fall_back, but a transfer cut midway keeps what its part file holds
/// when its answer vouched for it (a value kept, a length known): it is
/// asked for the rest, as a rerun would ask.
void fall_back_to_rest(Transfer& t, bool again_now);

/// Keeps what the ranges of the file fetched in ranges hold on record when
/// enough has arrived since it was last kept.
void record_if_due(Transfer& file);

}  // namespace fetch
