#pragma once

#include <string>

namespace testsupport {

// What the tool keeps with a part file to resume it (an extended attribute).
inline constexpr char kKeptAttr[] = "user.plumfetch.resume";

// The value kept with the file at `path`, or "(none)".
std::string kept_value(const std::string& path);

// Sets the value kept with the file at `path`; a failure fails the test.
void keep_value(const std::string& path, const std::string& value);

}  // namespace testsupport
