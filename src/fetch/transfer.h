#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fetch/fetch.h"
#include "fetch/log.h"

namespace fetch {

/// What the walk (or the index fetch) hands over for one transfer.
struct Job {
    std::string path;       // the request target
    std::string localname;  // the file written: a data file's part file, or the index
    bool has_part = false;  // localname is a part file, whose state `part` gives
    PartFile part;
    int currentfile = 0;    // the file's place among the counted ones, for the progress line
    int tag = 0;            // the driver's own mark for the turn
};

/// Where every transfer of a run goes.
struct Archive {
    sockaddr_in addr{};
    std::string host;        // as the Host line names it
    std::uint16_t port = 80;
};

/// A transfer's connection, block and decoder, while it runs.
struct Wire;
struct WireDelete {
    void operator()(Wire* w) const;
};
using WirePtr = std::unique_ptr<Wire, WireDelete>;

/// One file's transfer, moved through its stages by the loop in turns.cpp.
/// A transfer that runs before its turn holds its messages in its log; one
/// that fails then goes back to its part file's state and waits to be made
/// again at its turn.
struct Transfer {
    enum Stage {
        waiting,     // not started, or given back to be started again
        connecting,  // the connection is being set up
        sending,     // the request is going out
        header,      // the answer's first block is coming in
        body,        // the rest of the answer is coming in
        done,        // ended well or with a status other than "200"; result holds which
        failed,      // ended early: to be made again at its turn
    };

    Job job;
    Log log;
    bool fetch = true;          // false: a turn of messages only
    Stage stage = waiting;
    bool at_turn = false;       // every earlier turn is done: its messages are written out
    bool early = false;         // its connection was opened before its turn, or beside others
    bool retried = false;       // made again at its turn: whatever it meets now is final
    bool turned_away = false;   // failed: the server would not take the connection
    bool said_connecting = false;  // the -v -v stages are in the log already
    bool said_waiting = false;
    bool taken = false;         // the server took the connection
    bool answered = false;      // a byte of the answer, or its end, has arrived
    bool drop_kept_at_turn = false;  // ended whole before its turn, its value still kept
    std::size_t answer_mark = 0;  // the log's end before the answer's messages
    int result = 0;             // 0, or 4 for a status other than "200"
    std::int64_t began_ns = 0;  // when the current connection was begun (monotonic)
    std::int64_t asked_ns = 0;  // when its request was sent whole
    WirePtr wire;

    Transfer();
    ~Transfer();
    Transfer(Transfer&&) noexcept;
    Transfer& operator=(Transfer&&) noexcept;
};

/// The monotonic clock in nanoseconds.
std::int64_t now_ns();

/// Opens a connection to `to` for the transfer and sends its request as far
/// as that goes without waiting. `to` must outlast the transfer. `alone`:
/// no other connection of the run is open.
void begin(Transfer& t, const Archive& to, bool alone);

/// True while the transfer has a connection open.
inline bool under_way(const Transfer& t) {
    return t.stage == Transfer::connecting || t.stage == Transfer::sending ||
           t.stage == Transfer::header || t.stage == Transfer::body;
}

/// The connection and the events the transfer waits for.
int socket_of(const Transfer& t);
short events_of(const Transfer& t);

/// Goes on as far as the connection allows without waiting. A failure at
/// the transfer's own turn, on a connection opened then, ends the process as
/// a transfer of its own would; any other failure leaves it failed.
void advance(Transfer& t);

/// Makes `t`, whose turn is over, the next turn's: as a new one, but with
/// its strings' room kept.
void recycle(Transfer& t);

/// At the turn of a transfer that has ended: what the part file keeps for
/// resuming is removed once it is whole.
void settle(Transfer& t);

/// True when the connection being set up for `t` is ready to carry the
/// request, without waiting.
bool connected_now(const Transfer& t);

/// Closes a connection that has had no answer yet (the server has not taken
/// it in time, or will turn it away): the transfer waits to be begun again.
/// Nothing of an answer has reached its file.
void give_back(Transfer& t);

}  // namespace fetch
