#pragma once

// What a transfer holds only while its connection is open, shared by the
// stream that fills it and the transfer whose ranges it writes: the
// connection, the exchange, the sink, the counts and one block of the
// answer. Not for the loop: it sees a transfer's connection only through
// stream.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fetch/file/sink.h"
#include "fetch/http/exchange.h"
#include "fetch/link.h"
#include "fetch/net/conn.h"
#include "fetch/net/route.h"
#include "fetch/transfer_state.h"
#include "fetch/values.h"

namespace fetch {

struct Transfer;
struct Archive;

/// An answer is read a block at a time.
inline constexpr std::size_t block_size = Exchange::block_size;

/// What one answer has done to the part file so far: made fresh for each
/// connection.
struct Effects {
    bool resuming = false;           // the request asks for the rest of the part file
    bool carries_kept = false;       // the part file may carry a kept value
    bool appending = false;          // the answer is the rest of the part file
    bool touched = false;            // the part file was cut or written, or its value changed
    bool validator_dropped = false;  // a broken chunked body took the part file's value away
};

/// What a transfer holds only while its connection is open: the
/// connection, the answer, the file, the counts and one block of the answer.
struct Wire {
    const Route* route = nullptr;    // where its connection goes
    const Settings* told = nullptr;  // what the run was told
    Conn conn;                       // the connection's chain of stages, when it has its own
    Archive* archive = nullptr;      // where its connection goes, and the HTTP/2 ones it may share
    Link* link = nullptr;            // the one its stream is on, when it shares one
    std::int32_t sid = -1;           // its stream there
    std::int64_t pulled = 0;         // bytes its stream has brought
    // Its connection may be kept for a later request: the exchange ends the
    // answer where its framing says, not at the server's close.
    bool keep = false;
    Exchange ex;                     // the answer it carries
    FileSink sink;                   // the file its body goes into
    TransferState st;                // the body's counts, as the progress line reads them
    Effects fx;                      // what the answer has done to the part file
    std::string request;             // the request's bytes
    std::size_t sent = 0;            // bytes of the request sent
    std::size_t got = 0;             // bytes of the block read so far
    int read_errno = 0;              // why the last read failed
    std::int64_t splice_start = 0;   // datasize when splicing began
    char block[block_size + 1];      // one block of the answer and a NUL after it

    const Settings& settings() const { return *told; }
};

/// Closes the wire's connection, or its stream on a shared one; `whole`:
/// its answer was read to the end.
void close_conn(Wire& w, bool whole);

/// Closes the transfer's connection and its file, without a word.
void close_wire(Transfer& t);

/// The file is whole (or an answer other than "200" has ended): its part
/// file is closed, to be published at its turn.
void complete(Transfer& t);

/// Keeps what the file fetched in ranges holds with its part file.
void record(Transfer& file);

/// Takes `x` out of its file's streams; what it wrote is held from now on.
/// False when it was not among them.
bool leave(Transfer& x);

}  // namespace fetch
