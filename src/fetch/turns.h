#pragma once

// The ring of a run's turns in index order and the one loop that moves
// their streams: it polls, steps, decides on what each step returns, and
// reports in order.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fetch/budget.h"
#include "fetch/due.h"
#include "fetch/stream.h"
#include "fetch/transfer.h"

namespace fetch {

/// The turns of a run in order, and the one loop that moves their
/// transfers. Up to `connections` transfers are under way at once, as many
/// as the budget allows, each read as its bytes arrive; only the first
/// turn's messages reach the terminal, so that the run prints what a run of
/// one transfer at a time prints. A connection with no later turn to begin
/// fetches a range of a file under way, as a piece of that file's turn (see
/// transfer.h). The loop alone knows turns: it decides whether a failure is
/// final, and reports it.
class Turns {
 public:
    /// Most turns held at once: transfers under way or ended early, waiting
    /// for their turn, and turns of messages only.
    static constexpr std::size_t most = 128;
    /// Most transfers under way at once, whatever the build asks for: half
    /// the turns held, so that short answers can end beside a long one.
    static constexpr int most_connections = 64;

    /// `settings` must outlast the turns. `files`: the turns are data files,
    /// so that one failing on its own leaves the others to go on (see
    /// finish_first); else any failure ends the run, as the index's does.
    Turns(const Settings& settings, int connections, const Origin& origin, bool files = false);

    bool full() const { return count_ >= most; }
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    Transfer& at(std::size_t i) { return slots_[(head_ + i) % most]; }

    /// Adds the next turn; the caller fills in its job and log (or clears
    /// `fetch` for a turn of messages only).
    Transfer& add();

    /// Makes the first turn the current one and runs the loop until its
    /// transfer has ended; every message of it has then been written. While
    /// it waits, `more` is asked for further turns whenever a connection
    /// could be opened; it returns false when it has none to give now.
    /// Returns the transfer's result: 0, 4, or for files 3 when it failed
    /// on its own (see Engine::finish_first). Any other failure of the
    /// first turn is reported and ends the run: run_ends, and ending() says
    /// how; the turns are then only to be dropped.
    int finish_first(const std::function<bool()>& more);

    /// How the run ended, once finish_first has returned run_ends.
    const Ending& ending() const { return *ending_; }

    /// True when a signal has asked the run to end: what every part file
    /// holds is then on record (see stop.h), and ending() says which signal.
    /// The loop looks after each wait, and finish_first returns run_ends.
    bool stop_if_asked();

    /// Removes the first turn, once the caller is done with it.
    void drop_first();

    /// Puts a turn not yet begun, or ended before its turn, out of the run:
    /// its connection is closed and it is begun no more.
    void put_aside(Transfer& t);

 private:
    void start(Transfer& t);
    void step(Transfer& t);
    void after(Transfer& t, const Events& ev);
    void on_failure(Transfer& t);
    void give_up(Transfer& t);
    void end_run(Log& log, const Outcome& o);
    void turned_away(const Transfer& t);
    void took_fewer(int streams);
    bool may_begin() const;
    // Its pause after a stream turned away, if any, is over.
    static bool due(const Transfer& t) { return t.not_before_ns <= now_ns(); }
    int open_now() const;  // connections open now
    void start_waiting(const std::function<bool()>& more);
    void wait_once();
    void look_after_late(std::int64_t now);
    void end_silent(std::int64_t now);
    void make_room(std::size_t i, Transfer& t);
    void release(Transfer& t);
    Transfer& nth(std::size_t i) { return i < count_ ? at(i) : pieces_[i - count_]; }
    const Transfer& nth(std::size_t i) const {
        return i < count_ ? slots_[(head_ + i) % most] : pieces_[i - count_];
    }
    // The turns and, while any is in use, the pieces.
    std::size_t all() const { return count_ + (pieces_in_use_ > 0 ? pieces_.size() : 0); }
    bool split_once();
    bool may_add_piece() const;
    void take_over_stalled(std::int64_t now);
    Patience patience() const;
    void piece_ended(Transfer& p);
    void judge_piece(std::int64_t waited, int open);
    void drop_piece(Transfer& p);
    void stop_pieces(const Transfer& file);

    Archive archive_;
    Outcome lookup_;  // why the archive's name could not be found, if it could not
    std::optional<Ending> ending_;  // a failure has ended the run
    bool files_ = false;         // a file's own failure ends only its turn
    int failed_in_a_row_ = 0;    // files failed on their own since one was answered
    Budget budget_;
    // The turns in order, in slots kept for the run: a slot's strings keep
    // their room from one turn to the next, and a transfer's block is taken
    // from the spare ones while it runs, so that a turn allocates nothing
    // once the first ones have.
    std::vector<Transfer> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::vector<WirePtr> spare_;
    // The connections that fetch ranges of files whose turns are here: as
    // many as may be open at all.
    std::vector<Transfer> pieces_;
    int pieces_in_use_ = 0;
    bool no_pieces_ = false;  // the server turned a connection away: it is not asked for more
    bool piece_tried_ = false;  // a range has been split off in this run
    int piece_cap_ = most_connections;  // connections beyond which no piece is begun
    // How often a free connection looks again at bodies that may stall.
    static constexpr std::int64_t least_look_again = 5'000'000;
    static constexpr std::int64_t most_look_again = 100'000'000;
    // A range is taken over after this many times the quickest connection's
    // time to its first byte without a byte, and never sooner than
    // least_stall: a server that caps a connection's rate may hold it for up
    // to a second at a time.
    static constexpr std::int64_t stalls_after = 8;
    static constexpr std::int64_t least_stall = 2'000'000'000;
    // Kept for the run: every wait fills them afresh.
    std::vector<pollfd> fds_;
    std::vector<Transfer*> owners_;
};

}  // namespace fetch
