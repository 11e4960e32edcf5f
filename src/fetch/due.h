#pragma once

// When each of the loop's timing rules acts on a transfer under way, stated
// once: the loop sets its poll's time-out from these moments, and acts on a
// transfer once one of them has come. Pure: the clock is the caller's, in
// monotonic nanoseconds.

#include <cstdint>

#include "fetch/transfer.h"

namespace fetch {

/// How long the loop waits before each rule acts, in nanoseconds; a
/// negative one is off (see Budget), as is a `silence` of 0.
struct Patience {
    std::int64_t take = -1;    // a connection being set up, not yet taken
    std::int64_t answer = -1;  // a request sent whole, not yet answered
    std::int64_t stall = -1;   // a range whose answer has not moved
    std::int64_t silence = 0;  // the run's limit on a connection that brings nothing
};

/// When `t` is judged late: its connection not taken, or its request not
/// answered, within its patience. Once a transfer: none once judged, and
/// none for a stream, whose connection is judged by others.
std::int64_t late_at(const Transfer& t, const Patience& p);

/// When the range `t` fetches is taken over for not moving: a piece's, or
/// one the file's own connection asks for by this run's choice. A file's
/// own first answer waits as it would alone.
std::int64_t stalled_at(const Transfer& t, const Patience& p);

/// When `t`'s connection has brought nothing for the run's limit.
std::int64_t silent_at(const Transfer& t, const Patience& p);

/// The soonest of the three.
std::int64_t next_due(const Transfer& t, const Patience& p);

}  // namespace fetch
