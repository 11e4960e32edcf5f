#pragma once

// Text from a server made safe to show: control bytes spelled out.

#include <string>
#include <string_view>

namespace fetch {

/// `text` as it may safely reach a terminal: control bytes (0x00-0x1F,
/// 0x7F) and the UTF-8 forms of the C1 controls (0xC2 0x80-0x9F) become
/// "\xHH" per byte. File names and status bytes come from the server, and
/// a terminal would obey an escape sequence hidden in them.
std::string shown(std::string_view text);

/// perror for a message that is a file name: the name as shown(), ": ",
/// the description of errno and a line feed.
void perror_shown(const char* name);

}  // namespace fetch
