#include "fetch/budget.h"

#include <algorithm>

namespace fetch {

Budget::Budget(int most)
    : cap_(std::max(1, most)), steady_(std::min(cap_, steady_most)), allowed_(std::min(cap_, first)) {}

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
    if (allowed_ < std::min(steady_, cap_)) ++allowed_;
}

void Budget::ended(std::int64_t lasted) {
    if (lasted <= answer_patience()) {
        if (growing_ && allowed_ < cap_) ++allowed_;
    } else if (allowed_ > std::min(steady_, cap_)) {
        --allowed_;
    }
}

void Budget::unanswered(int open) {
    growing_ = false;
    allowed_ = std::min(allowed_, std::max(1, open));
}

void Budget::not_taken(int held) { lower_cap(std::max(1, held)); }

void Budget::refused(int open) { lower_cap(std::max(1, open - 1)); }

void Budget::lower_cap(int to) {
    cap_ = std::min(cap_, to);
    allowed_ = std::min(allowed_, cap_);
}

}  // namespace fetch
