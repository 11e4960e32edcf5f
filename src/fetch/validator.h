#pragma once

#include <string>
#include <string_view>

namespace fetch {

/// The extended attribute that keeps, with a part file, the Last-Modified
/// value of the response that began it. An attribute survives a kill at any
/// moment, and unlike the modification time no write changes it.
inline constexpr char validator_attr[] = "user.plumfetch.last-modified";

/// The value kept with the file `name`; empty when there is none or the
/// file system keeps no attributes.
std::string read_validator(const char* name);

/// Keeps `value` (not empty) with the open file `fd`. One the file system
/// refuses leaves no value at all, so that an older one never vouches for
/// bytes it did not come with.
void keep_validator(int fd, std::string_view value);

/// Removes the value kept with the open file `fd`, if any.
void drop_validator(int fd);

/// Removes the value kept with the file `name`, if any.
void drop_validator(const char* name);

}  // namespace fetch
