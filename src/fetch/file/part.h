#pragma once

// What a part file an earlier run left offers, as the driver asks before a
// file's turn and a signal handler asks at a run's end.

#include "fetch/values.h"

namespace fetch {

/// What the part file `part`, perhaps left by an earlier run, offers to
/// continue from: its bytes and what is kept with it, trusted only where
/// they agree. `existed`: there was a part file (or something else) there.
/// A record that claims bytes the file does not reach is removed.
PartFile part_state(const char* part, bool& existed);

/// True when the part file `part` carries a record a rerun can continue
/// from. Async-signal-safe.
bool carries_record(const char* part);

}  // namespace fetch
