// Ranges of bytes kept in order and apart.

#include "fetch/file/spans.h"

#include <algorithm>

namespace fetch {

void add_span(std::vector<Span>& spans, Span s) {
    if (s.from >= s.to) return;
    // The first range that ends at or after s begins: it, and those after
    // it that begin before s ends, merge with s.
    auto first = std::lower_bound(spans.begin(), spans.end(), s.from,
                                  [](const Span& x, std::int64_t from) { return x.to < from; });
    auto last = first;
    while (last != spans.end() && last->from <= s.to) {
        s.from = std::min(s.from, last->from);
        s.to = std::max(s.to, last->to);
        ++last;
    }
    if (first == last) {
        spans.insert(first, s);
        return;
    }
    *first = s;
    spans.erase(first + 1, last);
}

std::int64_t span_bytes(const std::vector<Span>& spans) {
    std::int64_t n = 0;
    for (const Span& s : spans) n += s.to - s.from;
    return n;
}

void hold(PartFile& part, const std::vector<Span>& held) {
    std::size_t next = 0;
    part.have = !held.empty() && held[0].from == 0 ? held[next++].to : 0;
    part.until = next < held.size() ? held[next].from : -1;
    part.held.assign(held.begin() + static_cast<std::ptrdiff_t>(next), held.end());
}

}  // namespace fetch
