// The connection budget's rules, told the time by the loop.

#include "fetch/budget.h"

#include <algorithm>

namespace fetch {

Budget::Budget(int most)
    : hard_cap_(std::max(1, most)), cap_(hard_cap_), steady_(std::min(cap_, steady_most)),
      allowed_(std::min(cap_, first)) {}

// A few times the quickest seen: a path's round trip varies, and a busy
// server's a little more.
std::int64_t Budget::patience(std::int64_t quickest) {
    return quickest < 0 ? -1 : std::max(4 * quickest, least_patience);
}

void Budget::taken(std::int64_t took) {
    if (quickest_take_ < 0 || took < quickest_take_) quickest_take_ = took;
}

void Budget::answered(std::int64_t waited) {
    if (quickest_answer_ < 0 || waited < quickest_answer_) quickest_answer_ = waited;
    if (waited > answer_patience()) return;
    // Prompt again: whatever held growth back has passed.
    growing_ = true;
    if (cap_ < hard_cap_ && ++streak_ >= recover_after_) {
        ++cap_;
        streak_ = 0;
    }
    if (allowed_ < std::min(steady_, cap_)) ++allowed_;
}

// Short: its body took no longer than a few of the quickest answers' waits,
// so that its own round trips, not its bytes, were its cost. No floor here:
// on a quick path a long body must not pass for a short one.
void Budget::ended(std::int64_t lasted) {
    if (lasted <= 4 * quickest_answer_) {
        if (growing_ && allowed_ < cap_) ++allowed_;
    } else if (allowed_ > std::min(steady_, cap_)) {
        --allowed_;
    }
}

void Budget::unanswered(int open) {
    growing_ = false;
    streak_ = 0;
    allowed_ = std::min(allowed_, std::max(1, open));
}

void Budget::not_taken(int held) {
    cap_ = std::min(cap_, std::max(1, held));
    allowed_ = std::min(allowed_, cap_);
    streak_ = 0;
    recover_after_ *= 2;
}

void Budget::refused(int open) {
    hard_cap_ = std::min(hard_cap_, std::max(1, open - 1));
    cap_ = std::min(cap_, hard_cap_);
    allowed_ = std::min(allowed_, cap_);
}

}  // namespace fetch
