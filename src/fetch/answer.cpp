#include "fetch/answer.h"

#include <string_view>

#include "fetch/die.h"

namespace fetch {

namespace {

Decision::Action judge_resume(const HeaderInfo& h, const PartFile& part) {
    const ContentRange& r = h.range;
    // The length kept with the part file, where one was: a file of another
    // length is another file, whatever its date says.
    const bool same_length = part.complete < 0 || r.complete == part.complete;
    // Asked up to the next range held: only that range fits, and only as
    // it came, for the bytes go in among others.
    const bool up_to = part.until >= 0;
    const bool fits_end = !up_to || (r.last == part.until - 1 && h.chunked_lines == 0);
    if (has_status(h, "206") && r.kind == ContentRange::bytes && r.first == part.have && same_length && fits_end) {
        return Decision::append;
    }
    if (has_status(h, "416") && r.kind == ContentRange::unsatisfied && r.complete == part.have &&
        same_length && !up_to) {
        return Decision::whole;
    }
    // A range that does not fit the bytes held: start over.
    if (has_status(h, "206") || has_status(h, "416")) return Decision::restart;
    // The server sent the whole file (or an error): the part goes.
    return Decision::afresh;
}

}  // namespace

Decision decide(const HeaderInfo& h, const Asked& asked) {
    Decision d;
    if (asked.beside_others && (has_status(h, "503") || has_status(h, "429"))) {
        d.action = Decision::turned_away;
        return d;
    }
    if (asked.resuming && asked.part != nullptr) d.action = judge_resume(h, *asked.part);
    if (d.action == Decision::restart) return d;
    if (d.action == Decision::append || d.action == Decision::whole) return d;  // kept as it is
    if (h.http && h.status_checked && !h.status_ok) d.result = exit_not_ok;
    if (asked.part == nullptr) return d;
    // Before any byte is written: a value goes with these bytes only while
    // they are the start of the server's file as it is now. A file whole in
    // its first block is never left cut short, so it needs none.
    if (d.result == 0 && h.header_ended && !asked.ended) d.keep = kept_for(h);
    d.drop = d.keep.validator.empty() && !asked.part->validator.empty();
    return d;
}

}  // namespace fetch
