#pragma once

// The loop's deadlines in one place: connections not yet taken, requests
// not yet answered, ranges that stall, a look again for a piece, and the
// run's stall limit. Each wait's poll time-out is the nearest of them.
// Times are the monotonic clock in nanoseconds, given by the caller.

#include <cstdint>
#include <limits>

namespace fetch {

class Deadlines {
 public:
    static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();

    /// Adds a deadline at `when`.
    void at(std::int64_t when) {
        if (when < next_) next_ = when;
    }
    std::int64_t next() const { return next_; }

    /// The poll's time-out at `now`, in milliseconds: -1 when nothing is
    /// due, 0 when something is due already, else the time to the nearest
    /// rounded up, and never more than a second, so that the loop looks
    /// round now and then even when a clock step hides a deadline.
    int poll_timeout(std::int64_t now) const;

 private:
    std::int64_t next_ = none;
};

/// When a connection last heard from at `heard` has been silent too long
/// for a run whose limit is `limit` (0: no limit): Deadlines::none for none.
inline std::int64_t silence_deadline(std::int64_t heard, std::int64_t limit) {
    return limit > 0 ? heard + limit : Deadlines::none;
}

}  // namespace fetch
