#pragma once

// What an answer's head means for the file it goes into: the one judge of
// answers to ranged requests (a resume, a gap, a piece), and the decision
// on a first answer. Pure: the stream applies what they say.

#include <cstdint>
#include <string_view>

#include "fetch/values.h"
#include "fetch/http/header.h"
#include "fetch/file/record.h"

namespace fetch {

/// A request that carried Range, as its answer is judged.
struct RangeAsked {
    std::int64_t first = 0;       // the first byte asked for
    std::int64_t end = -1;        // one past the last byte asked for; -1: up to the file's end
    std::int64_t complete = -1;   // the file's length kept; -1 when unknown
    std::string_view validator;   // the kept Last-Modified value, sent as If-Range
    bool value_needed = false;    // a range the tool chose: its answer must name its Last-Modified
};

/// What an answer to a ranged request is.
enum class RangeFit {
    fits,   // exactly the bytes asked for, of the version kept: they may be written
    whole,  // "200": the whole file, to be judged as a first answer
    other,  // anything else: nothing of it may be written
};

/// The one judge of every answer to a request that carries Range: a resume,
/// a range missing from a part file, a piece of a file split over several
/// connections. Pure.
RangeFit judge_range(const HeaderInfo& h, const RangeAsked& asked);

/// What the transfer knew when the answer's header arrived.
struct Asked {
    const PartFile* part = nullptr;  // the part file's state, for a data file
    bool resuming = false;           // the request asked for the rest of it
    // The ranges asked for were this run's own choice, after a split: an
    // answer that does not fit them makes the file be asked for whole.
    bool own_range = false;
    bool beside_others = false;      // the connection was opened beside others, or early
    bool ended = false;              // the answer ended within its first block
};

/// What to do with an answer, decided from its header alone.
struct Decision {
    enum Action {
        turned_away,  // "503" or "429" beside others: the server limits connections
        restart,      // an answer to a range that does not fit it: ask again at once, plainly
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
