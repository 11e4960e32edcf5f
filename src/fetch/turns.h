#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fetch/transfer.h"

namespace fetch {

/// The turns of a run in order, and the one loop that moves their
/// transfers. Up to `connections` transfers are under way at once, each
/// read as its bytes arrive; only the first turn's messages reach the
/// terminal, so that the run prints what a run of one transfer at a time
/// prints.
class Turns {
 public:
    /// Most turns held at once: transfers under way or ended early, waiting
    /// for their turn, and turns of messages only.
    static constexpr std::size_t most = 128;
    /// Most transfers under way at once, whatever the build asks for: half
    /// the turns held, so that short answers can end beside a long one.
    static constexpr int most_connections = 64;

    Turns(int connections, const char* host, std::uint16_t port);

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
    /// Returns the transfer's result. A failure of the first turn ends the
    /// process as a transfer of its own would.
    int finish_first(const std::function<bool()>& more);

    /// Removes the first turn, once the caller is done with it.
    void drop_first();

 private:
    int count_open();
    bool may_open() const;
    void start(Transfer& t);
    void collapse();
    void start_waiting(const std::function<bool()>& more);
    void wait_once();
    void note_taken(const Transfer& t);
    void note_answered(const Transfer& t);
    void look_after_late(std::int64_t now);
    void release(Transfer& t);

    Archive archive_;
    // The turns in order, in slots kept for the run: a slot's strings keep
    // their room from one turn to the next, and a transfer's block is taken
    // from the spare ones while it runs, so that a turn allocates nothing
    // once the first ones have.
    std::vector<Transfer> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::vector<WirePtr> spare_;
    int limit_;               // connections allowed at once: W, or 1 once the server turned one away
    int allowed_;             // as many as the server's answers have shown it takes
    bool growing_ = true;     // connections are still being added as they are answered
    int open_ = 0;            // connections open now, counted at every wait
};

}  // namespace fetch
