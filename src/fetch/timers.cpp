// The poll's time-out from the nearest deadline.

#include "fetch/timers.h"

#include <algorithm>

namespace fetch {

int Deadlines::poll_timeout(std::int64_t now) const {
    if (next_ == none) return -1;
    const std::int64_t left = next_ - now;
    return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 1000));
}

}  // namespace fetch
