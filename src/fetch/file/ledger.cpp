// The split file's ranges: held, under way, split, missing and taken back.

#include "fetch/file/ledger.h"

#include <algorithm>

#include "fetch/file/spans.h"

namespace fetch {

std::vector<Span> held_now(const std::vector<Span>& held, const std::vector<Lane>& lanes) {
    std::vector<Span> now = held;
    for (const Lane& l : lanes) add_span(now, {l.from, l.at});
    return now;
}

std::int64_t split_point(const Lane& lane, std::int64_t align) {
    std::int64_t mid = lane.at + (lane.stop - lane.at) / 2;
    if (mid - mid % align > lane.at) mid -= mid % align;
    return mid;
}

namespace {

// True when `pos` lies in a range held or being fetched; `pos` then moves to its end.
bool skip_taken(const std::vector<Span>& held, const std::vector<Lane>& lanes, std::int64_t& pos) {
    for (const Span& x : held) {
        if (x.from <= pos && pos < x.to) {
            pos = x.to;
            return true;
        }
    }
    for (const Lane& x : lanes) {
        if (x.from <= pos && pos < x.stop) {
            pos = x.stop;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<Span> first_gap(const std::vector<Span>& held, const std::vector<Lane>& lanes, std::int64_t complete) {
    std::int64_t from = 0;
    while (skip_taken(held, lanes, from)) continue;
    if (from >= complete) return std::nullopt;
    std::int64_t to = complete;
    for (const Span& x : held) {
        if (x.from > from) to = std::min(to, x.from);
    }
    for (const Lane& x : lanes) {
        if (x.from > from) to = std::min(to, x.from);
    }
    return Span{from, to};
}

std::vector<Regained> regain(const std::vector<Span>& held, const std::vector<Lane>& lanes) {
    std::vector<Regained> gained;
    for (const Lane& y : lanes) {
        if (!y.moving || y.stop >= y.asked) continue;
        std::int64_t to = y.asked;
        for (const Lane& z : lanes) {
            if (z.id != y.id && z.from >= y.stop) to = std::min(to, z.from);
        }
        // Held bytes in the way are written again, the same bytes of the
        // same version, and counted again as they come.
        std::int64_t rewrites = 0;
        for (const Span& h : held) {
            rewrites += std::max<std::int64_t>(0, std::min(h.to, to) - std::max(h.from, y.stop));
        }
        if (rewrites == to - y.stop) continue;
        gained.push_back({y.id, to, rewrites});
    }
    return gained;
}

}  // namespace fetch
