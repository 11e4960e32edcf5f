#pragma once

#include <cstdint>
#include <string>

namespace fetch {

/// Splits an "http://" URL into its host, its port (80 when none is given;
/// otherwise the low 16 bits of the number after the first ":" that comes
/// before the path) and its path, which points into `url` at the first "/"
/// after the host, or is "/" when the URL has none.
void parseurl(const char* url, std::string& host, std::uint16_t& port, const char*& path);

/// Fetches `path` from host:port with one HTTP/1.1 GET into the file
/// `localname` (created or truncated), decoding a chunked body. Returns 4
/// when the status line carries a code other than "200", else 0; the body is
/// written either way. Ends the process with status 2 when the local file
/// cannot be opened or written and 3 on lookup, connection and read failures
/// or a body cut short; a file of the index walk (run.transfer_under_way) is
/// removed first when it was opened.
int download(const char* path, const char* host, std::uint16_t port, const char* localname);

}  // namespace fetch
