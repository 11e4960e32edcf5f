#pragma once

// How many connections a run may have open now, learned from how the
// server takes them; told the time, so that tests drive it on a clock of
// their own.

#include <cstdint>

namespace fetch {

/// How many connections a run may have open at once, learned from how the
/// server takes them. It starts with a couple and adds one as each answer
/// comes promptly, up to `steady`; answers that also end promptly (small
/// files) let it grow on to `most`, since there each file's cost is the
/// round trips of its own connection. Times are the monotonic clock in
/// nanoseconds, given by the caller, so that the rules can be tried on a
/// clock of the test's own.
class Budget {
 public:
    /// Connections opened before any answer has shown how many the server
    /// takes. Even 4 at once, beside a long answer, overflow the listen
    /// queue of 5 of a server that takes one at a time.
    static constexpr int first = 2;
    /// The most connections for long answers: beyond that they only share
    /// the same link.
    static constexpr int steady_most = 10;
    /// No patience is shorter than this, however quick the path.
    static constexpr std::int64_t least_patience = 10'000'000;

    /// `most`: the most connections ever open at once, 1 or more.
    explicit Budget(int most);

    /// Connections that may be open now.
    int allowed() const { return allowed_; }
    bool may_open(int open) const { return open < allowed_; }
    /// The most it allows until the server shows it takes more.
    int cap() const { return cap_; }

    /// A connection begun `took` ns ago was taken by the server.
    void taken(std::int64_t took);
    /// An answer began `waited` ns after its request went out.
    void answered(std::int64_t waited);
    /// An answer ended whole, `lasted` ns after its first byte: short when
    /// that is within a few of the quickest answers' waits.
    void ended(std::int64_t lasted);
    /// A request is still unanswered after answer_patience(), though the
    /// server has taken it: it serves others first. No more are added
    /// until answers come promptly again; `open` connections are open.
    void unanswered(int open);
    /// A connection was not taken within take_patience(), or its request
    /// was never acknowledged: the server's queue is full with `held`
    /// connections. The run keeps to that many, and tries one more only
    /// after a long run of prompt answers, twice as long each time: a packet
    /// lost on a long path does not hold it back for good, a full queue is
    /// met seldom.
    void not_taken(int held);
    /// The server turned a connection away (refused it, or answered 503 or
    /// 429, or closed it unanswered) while `open` were open, that one
    /// included: it takes one fewer. The run keeps to that from now on.
    void refused(int open);

    /// How long a connection may take to be taken, or a request to be
    /// answered, before it counts as late; -1 while nothing has been seen.
    std::int64_t take_patience() const { return patience(quickest_take_); }
    std::int64_t answer_patience() const { return patience(quickest_answer_); }
    /// The quickest answer's wait so far; -1 while none has come.
    std::int64_t quickest_answer() const { return quickest_answer_; }
    /// The quickest a connection was taken so far: about a round trip; -1
    /// while none has been.
    std::int64_t quickest_take() const { return quickest_take_; }
    /// What a new connection costs until its first byte at the quickest
    /// seen: taken, then answered; -1 while nothing has been seen.
    std::int64_t quickest_setup() const {
        return quickest_take_ < 0 || quickest_answer_ < 0 ? -1 : quickest_take_ + quickest_answer_;
    }

 private:
    static std::int64_t patience(std::int64_t quickest);

    int hard_cap_;  // the most from now on: `most`, or one fewer than a refusal found open
    int cap_;       // the most until a run of prompt answers: at most hard_cap_
    int steady_;    // the most for long answers
    int allowed_;   // the most now
    int streak_ = 0;          // prompt answers since the cap was lowered or an answer was late
    int recover_after_ = 16;  // prompt answers that let the cap rise by one
    bool growing_ = true;
    std::int64_t quickest_take_ = -1;
    std::int64_t quickest_answer_ = -1;
};

}  // namespace fetch
