#pragma once

#include <cstddef>
#include <string>

#include "support/scripted_server.h"

namespace testsupport {

// A file as a static web server serves it. A plain request gets it whole
// (200); "Range: bytes=A-" or "bytes=A-B" gets that range (206, with
// Content-Range) unless If-Range names another Last-Modified, which gets it
// whole; a range that begins past its end gets 416. Any other Range value
// (a list, a suffix) is answered whole, as a server that cannot serve it
// does. A route takes it as its `respond`: {path, {}, StaticFile{...}}.
struct StaticFile {
    std::string body;
    // Sent with every 200 and 206 when not empty. A Date a minute or more
    // after Last-Modified makes the date a validator the tool keeps with a
    // part file, so that a later run may resume; without either, or with
    // them closer, it starts afresh.
    std::string last_modified;
    std::string date;
    // The body goes out `piece` bytes at a time, each followed by a pause
    // of `pause_ms`, after the header on its own; 0 sends it all at once.
    // The pauses set the fastest pace a run can see, whatever the load.
    std::size_t piece = 0;
    int pause_ms = 0;
    // A range only to a request whose If-Range names this Last-Modified: a
    // request that does not say which version it holds gets the whole file.
    bool if_range_required = false;
    // A 206's status line, which a server may word otherwise.
    std::string partial_status = "HTTP/1.1 206 Partial Content";

    // The answer to `request`.
    Reply operator()(const std::string& request) const;
    // The 200's status line and header, with the empty line: the start of
    // an answer a test cuts short.
    std::string head() const;
    Reply whole() const;
    // The 206 of bytes [from, to), or 416 when `from` is past the end.
    Reply range(std::size_t from, std::size_t to) const;
};

}  // namespace testsupport
