#pragma once

// The index walk and the rules for its lines: which are counted, which
// selected, which unsafe, their URLs and part names.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "plumfetch/report.h"
#include "plumfetch/run_state.h"

namespace plumfetch {

/// True when a file of that name can be opened for reading; a FIFO counts,
/// without waiting for a writer.
bool exists(const char* name);

/// True for index lines that name no file of the data set: empty ones, ones
/// beginning with "/", ones holding a NUL byte, ones with ".." as a
/// "/"-separated part, and ones with a part that ends in part_suffix.
bool unsafe_line(std::string_view line);

/// Reads the next line of the index into `line`, as much of it as fits: up
/// to 1023 bytes, through its line feed, which is not kept; the rest of a
/// longer line is the next line. Returns the bytes of the line, a NUL among
/// them counted, or -1 at the end of the index.
long read_index_line(std::FILE* index, char (&line)[name_buffer_size]);

/// Count pass: true when some pattern of run.checklist occurs anywhere in
/// `line`, or when there are no patterns.
bool counted(const char* line);

/// Fetch pass: true when there are no patterns, or when some pattern's first
/// occurrence in `line` reaches the end of the line (a suffix match).
bool selected(const char* line);

/// Writes `prefix` and then `line` into `url`, escaping in the line every
/// byte that is a control character, a blank, 0x80 or above, or one of
/// " # % < > ? [ \ ] ^ ` { | } as "%XX". Returns false, leaving `url`
/// unspecified, when the result would not fit in 1023 characters.
bool compose_file_url(char (&url)[name_buffer_size], const char* prefix, const char* line);

/// The name a data file is written under until it is whole: `name` +
/// part_suffix, or, when the last part of the name is too long to take the
/// suffix, that part cut short and marked with a hash of the whole name.
void part_name(char (&part)[part_name_size], const char* name);

/// `line` without its "." and empty "/"-separated parts: "./a//b/." is "a/b".
std::string plain_path(std::string_view line);

/// Where a file is on disk: the folder it is in, as the file system knows
/// that folder (when it is one already) and as written, and its own name.
struct Place {
    bool known = false;  // the folder exists: dev and ino are its own
    dev_t dev = 0;
    ino_t ino = 0;
    std::string folder;  // as written, "." for the current one
    std::string name;
};

/// The place of `path`, a plain_path().
Place place_of(std::string_view path);

/// True when `a` and `b` are one file: one name in one folder, the same
/// folder on disk where both folders exist, or else the same as written.
bool same_place(const Place& a, const Place& b);

/// Reads "index.txt": counts the lines into run.settings.totalfiles, then fetches
/// every selected line that is not present from `prefix` + line (`prefix` is
/// the archive base URL, the magic and "/"). A file is written under its part
/// name and renamed to its own name when its transfer ended well; a part
/// file left by an earlier run is continued when the server's file is
/// unchanged. A selected line that names a folder here, or whose name or
/// part name is the report file, is passed over with a message. Updates
/// run.result; a transfer answered with a status other than "200" leaves no
/// file behind. Ends the process with status 1 when the index cannot be
/// opened. Up to `connections` transfers are under way at once (see
/// fetch/turns.h): a file's messages come out, and its file is published,
/// at its turn, so that what the walk prints and leaves is the same for any
/// number.
void walk(const char* prefix, int connections);

}  // namespace plumfetch
