// The moments the loop's timing rules act on a transfer.

#include "fetch/due.h"

#include <algorithm>

#include "fetch/stream.h"
#include "fetch/timers.h"

namespace fetch {

std::int64_t late_at(const Transfer& t, const Patience& p) {
    const Attempt& a = t.attempt;
    if (a.judged_late || shares_connection(t)) return Deadlines::none;
    // A patience of 0 is still on: the moment is then began_ns itself.
    if (t.stage == Transfer::connecting && p.take >= 0) return a.began_ns + p.take;
    // Counts from asked_ns, not began_ns: with these at 5 s and 1 s and a patience of 2 s, it is
    // due at 7 s.
    if (t.stage == Transfer::header && !a.answered && p.answer >= 0) return a.asked_ns + p.answer;
    return Deadlines::none;
}

std::int64_t stalled_at(const Transfer& t, const Patience& p) {
    const bool watched = is_piece(t) || t.own_range;
    return watched && p.stall >= 0 ? last_moved(t) + p.stall : Deadlines::none;
}

std::int64_t silent_at(const Transfer& t, const Patience& p) { return silence_deadline(t.attempt.heard_ns, p.silence); }

std::int64_t next_due(const Transfer& t, const Patience& p) {
    // Taking the minimum relies on Deadlines::none sorting after every real moment, so a rule that
    // is off never hides one that is on.
    return std::min({late_at(t, p), stalled_at(t, p), silent_at(t, p)});
}

}  // namespace fetch
