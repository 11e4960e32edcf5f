// The judge of answers to ranged requests, and what an answer's head means
// for a part file.

#include "fetch/file/judge.h"

#include <string_view>

#include "fetch/ending.h"

namespace fetch {

RangeFit judge_range(const HeaderInfo& h, const RangeAsked& asked) {
    if (has_status(h, "200")) return RangeFit::whole;
    const ContentRange& r = h.range;
    // One range, as it stands: not framed in parts, nor in a coding whose
    // length shows only at its end.
    if (!has_status(h, "206") || !h.header_ended || h.range_lines != 1 || r.kind != ContentRange::bytes ||
        h.multipart || h.coding_lines != 0) {
        return RangeFit::other;
    }
    // Of a file of the length kept, and of that one only.
    if (r.complete < 0 || (asked.complete >= 0 && r.complete != asked.complete)) return RangeFit::other;
    const std::int64_t end = asked.end >= 0 ? asked.end : r.complete;
    if (r.first != asked.first || r.last != end - 1) return RangeFit::other;
    if (h.has_length && (!h.length_sound || h.content_length != end - asked.first)) return RangeFit::other;
    // The same version: its date, when it gives one, is the one kept; a
    // range the tool chose itself must give it.
    if (h.has_last_modified ? h.last_modified != asked.validator : asked.value_needed) return RangeFit::other;
    return RangeFit::fits;
}

namespace {

Decision::Action judge_resume(const HeaderInfo& h, const PartFile& part, bool own_range) {
    RangeAsked asked;
    asked.first = part.have;
    asked.end = part.until;
    asked.complete = part.complete;
    asked.validator = part.validator;
    // A range up to bytes held after it was chosen from a split file's record.
    asked.value_needed = own_range || part.until >= 0;
    switch (judge_range(h, asked)) {
        case RangeFit::fits:
            return Decision::append;
        case RangeFit::whole:
            // After a split this run the file is asked for as it was at first.
            return own_range ? Decision::restart : Decision::afresh;
        case RangeFit::other:
            break;
    }
    // The rest of a file that is whole already.
    const ContentRange& r = h.range;
    if (!own_range && part.until < 0 && has_status(h, "416") && r.kind == ContentRange::unsatisfied &&
        r.complete == part.have && (part.complete < 0 || r.complete == part.complete)) {
        return Decision::whole;
    }
    return Decision::restart;
}

}  // namespace

Decision decide(const HeaderInfo& h, const Asked& asked) {
    Decision d;
    if (asked.beside_others && (has_status(h, "503") || has_status(h, "429"))) {
        d.action = Decision::turned_away;
        return d;
    }
    if (asked.resuming && asked.part != nullptr) d.action = judge_resume(h, *asked.part, asked.own_range);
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
