#pragma once

// The record kept with a part file in an extended attribute: what vouches
// for its bytes being a start (or ranges) of one version of the server's
// file. Its format is known here alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/values.h"
#include "fetch/http/header.h"

namespace fetch {

/// The extended attribute kept with a part file: the complete length of the
/// server's file ("-" when unknown), a blank, and the Last-Modified value of
/// the response that began it. A file fetched in ranges adds a line feed and
/// the ranges it holds, "from-to" apart by blanks, `to` not included; without
/// them it holds its bytes from the start up to its length. An attribute
/// survives a kill at any moment, unlike the modification time no write
/// changes it, and one attribute is set or removed whole.
inline constexpr char kept_attr[] = "user.plumfetch.resume";

/// What vouches for a part file's bytes being a start of the server's file.
struct Kept {
    std::string validator;      // Last-Modified value; empty: nothing is kept
    std::int64_t complete = -1; // the file's complete length; -1 when unknown
    std::vector<Span> held;     // the ranges held, in order, apart; empty: its start
};

/// What is kept with the file `name`; an empty validator when there is
/// nothing, or the file system keeps no attributes, or the ranges are not
/// ranges of a file of the kept length.
Kept read_kept(const char* name);

/// Keeps `kept` (its validator not empty) with the open file `fd`. One the
/// file system refuses leaves nothing, so that an older value never vouches
/// for bytes it did not come with.
void keep(int fd, const Kept& kept);

/// Removes what is kept with the open file `fd`, if anything.
void drop_kept(int fd);

/// Removes what is kept with the file `name`, if anything.
void drop_kept(const char* name);

/// Seconds a Last-Modified value must lie before the answer's Date to be a
/// strong validator: a file changed within that time may change again
/// within the same second, unseen by its date.
constexpr std::int64_t strong_after = 60;

/// What the answer `h` that begins a part file lets it keep: its
/// Last-Modified value when that is a strong validator, at least 60 s older
/// than its Date, and the file's complete length when it announces one.
/// An empty validator when nothing can be kept.
Kept kept_for(const HeaderInfo& h);

/// Why kept_for(h) keeps nothing, as a message ends "cannot be continued:
/// ...": no date vouches for the bytes, or the file was too new to trust.
const char* why_unkept(const HeaderInfo& h);

}  // namespace fetch
