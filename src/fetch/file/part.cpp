// What a part file an earlier run left offers to continue from, read from
// its bytes and its record; and whether it carries a record, as a signal
// handler may ask.

#include <sys/stat.h>
#include <sys/xattr.h>

#include "fetch/file/part.h"
#include "fetch/file/record.h"
#include "fetch/file/spans.h"

namespace fetch {

PartFile part_state(const char* part, bool& existed) {
    PartFile state;
    struct stat st {};
    // The name itself: a symlink there is something else, whose target
    // neither its bytes nor its record speak for.
    existed = lstat(part, &st) == 0;
    if (!existed || !S_ISREG(st.st_mode)) return state;
    Kept kept = read_kept(part);
    state.have = st.st_size;
    if (kept.validator.empty()) return state;
    if (!kept.held.empty()) {
        // Ranges the file does not reach were never written: trust none,
        // now or once the file has grown.
        if (kept.held.back().to > st.st_size) {
            drop_kept(part);
            return state;
        }
        hold(state, kept.held);
    }
    state.validator = std::move(kept.validator);
    state.complete = kept.complete;
    return state;
}

bool carries_record(const char* part) { return lgetxattr(part, kept_attr, nullptr, 0) > 0; }

}  // namespace fetch
