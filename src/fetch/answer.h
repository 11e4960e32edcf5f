#pragma once

#include "fetch/fetch.h"
#include "fetch/http_header.h"
#include "fetch/validator.h"

namespace fetch {

/// What the transfer knew when the answer's header arrived.
struct Asked {
    const PartFile* part = nullptr;  // the part file's state, for a data file
    bool resuming = false;           // the request asked for the rest of it
    bool beside_others = false;      // the connection was opened beside others, or early
    bool ended = false;              // the answer ended within its first block
};

/// What to do with an answer, decided from its header alone.
struct Decision {
    enum Action {
        turned_away,  // "503" or "429" beside others: the server limits connections
        restart,      // a range that does not fit the bytes held: ask again at once, plainly
        append,       // the rest of the part file: written after its bytes
        whole,        // the part file already holds the whole file
        afresh,       // the file from its start: whatever the part file held goes
    };
    Action action = afresh;
    int result = 0;     // 4 when the status is not "200" and the answer is not a fitting range
    Kept keep;          // what the part file keeps from now on; an empty validator: nothing new
    bool drop = false;  // what the part file kept before goes
};

/// Decides what the answer `h` means for the transfer `asked` describes.
/// Pure: the caller applies it.
Decision decide(const HeaderInfo& h, const Asked& asked);

}  // namespace fetch
