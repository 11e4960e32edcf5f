// The loop's decisions on failures and on the pieces' connections.

#include "fetch/decide.h"

#include <algorithm>

namespace fetch {

AfterFailure after_failure(const Outcome& o, bool own_range, bool at_turn, bool beside_others) {
    // Ranges the run chose itself that the server cuts, resets or drops: the
    // file is asked for whole, as one connection asks for it.
    if (own_range && !o.turned_away && o.status == exit_network) return AfterFailure::ask_whole;
    if (at_turn) return o.turned_away && beside_others ? AfterFailure::again_alone : AfterFailure::report;
    return o.turned_away ? AfterFailure::again_now : AfterFailure::at_turn;
}

std::int64_t pause_before_asking(int times) {
    std::int64_t pause = 50'000'000;
    for (int i = 1; i < times && i < most_asked_again; ++i) pause *= 3;
    return pause;
}

AfterFailure after_stream_failure(const Outcome& o, bool own_range, bool at_turn, bool gone, int times) {
    if (!o.turned_away && !gone) return after_failure(o, own_range, at_turn, true);
    if (may_ask_again(times)) return gone ? AfterFailure::resume_later : AfterFailure::again_later;
    // Asked again enough: final at its turn, as alone; before it, made again
    // at its turn, once.
    return at_turn ? AfterFailure::report : AfterFailure::at_turn;
}

AfterPiece after_piece_failure(const Outcome& o) {
    if (o.status == exit_local_file) return AfterPiece::file_fails;
    return o.turned_away ? AfterPiece::no_more_pieces : AfterPiece::no_more_for_the_file;
}

int piece_cap_after(int cap, int open, std::int64_t waited, std::int64_t quickest, int most) {
    if (waited > quickest + std::max(quickest * 3 / 10, congestion_least)) return std::max(0, std::min(cap, open - 1));
    return cap < most ? cap + 1 : cap;
}

}  // namespace fetch
