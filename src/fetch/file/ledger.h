#pragma once

// The ranges of a file fetched over several connections, as a ledger: what
// is held whole, and what each stream (known by an id of the caller's) is
// fetching now. It answers where a new piece begins, which range nobody
// holds or fetches, and what a stream may take back; pure, so that the
// rules are tried on tables without a socket.

#include <cstdint>
#include <optional>
#include <vector>

#include "fetch/values.h"

namespace fetch {

/// One stream's range of the file.
struct Lane {
    int id = 0;              // the stream's, as the caller knows it
    std::int64_t from = 0;   // the offset of its body's first byte
    std::int64_t at = 0;     // of the next byte to come
    std::int64_t stop = 0;   // where its body is cut off
    std::int64_t asked = 0;  // where its request asked it to end: the furthest `stop` may go back to
    bool moving = true;      // its connection is open
};

/// What the file's part file holds: the ranges whole, and what each lane
/// has written of its own. In order and apart.
std::vector<Span> held_now(const std::vector<Span>& held, const std::vector<Lane>& lanes);

/// The file is whole: one range held, from its start to its length.
inline bool whole(const std::vector<Span>& held, std::int64_t complete) {
    return held.size() == 1 && held[0] == Span{0, complete};
}

/// Where a new piece begins when it takes the second half of what `lane`
/// has left: on a multiple of `align` when one lies past lane.at.
std::int64_t split_point(const Lane& lane, std::int64_t align);

/// The first range of a file of `complete` bytes that is neither held nor
/// being fetched; none when there is none.
std::optional<Span> first_gap(const std::vector<Span>& held, const std::vector<Lane>& lanes, std::int64_t complete);

/// A lane that may go on past where it stops.
struct Regained {
    int id = 0;
    std::int64_t stop = 0;     // its new stop
    std::int64_t rewrites = 0; // bytes held already that it will write again
};

/// Lanes under way whose answers go on past where they stop take back the
/// ranges nobody fetches right after them, up to where they were asked to
/// end: a range given back costs no new request while such an answer heads
/// there. A lane gains nothing where all it would take is held already.
std::vector<Regained> regain(const std::vector<Span>& held, const std::vector<Lane>& lanes);

}  // namespace fetch
