#pragma once

// Ranges of a file's bytes, kept in order and apart, and what a part file
// holds of them.

#include <cstdint>
#include <vector>

#include "fetch/values.h"

namespace fetch {

/// Adds `s` to `spans`, which stay in order and apart: ranges that meet or
/// overlap become one. An empty `s` adds nothing.
void add_span(std::vector<Span>& spans, Span s);

/// The bytes the ranges cover.
std::int64_t span_bytes(const std::vector<Span>& spans);

/// Sets what `part` holds from `held` (in order, apart): its start up to the
/// first byte missing, where the range to ask for ends, and the ranges after.
void hold(PartFile& part, const std::vector<Span>& held);

}  // namespace fetch
