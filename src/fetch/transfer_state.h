#pragma once

// The counts of one answer's body, as the progress line reads them, and
// the chunked decoder's state.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

namespace fetch {

/// Longest framing unit between two chunks' data that the decoder accepts:
/// the CR LF ending the data plus the size line, extensions and CR LF
/// included. Real size lines are a few bytes; this leaves ample room for
/// extensions while bounding what is held over between blocks.
constexpr std::size_t max_size_line = 4096;

/// Chunk framing seen so far but not yet complete: a size line may be cut by
/// the end of a block and finish in the next one.
struct Framing {
    enum Phase : unsigned char { blank, sign, zero, prefix, digits, tail };
    std::size_t len = 0;         // bytes of the unit seen so far, 0 when none is open
    std::size_t skip = 0;        // 2 when the unit starts with the CR LF after chunk data
    std::size_t held = 0;        // bytes of the unit kept in hold from earlier blocks
    Phase phase = blank;         // where the size scan stands
    bool negative = false;       // a "-" came before the size
    bool after_cr = false;       // the previous byte was a CR
    std::int64_t value = 0;      // size read so far
    char hold[max_size_line];    // the unit's bytes from earlier blocks
};

/// The counts and decoder state of one transfer.
struct TransferState {
    std::int64_t datasize = 0;    // body bytes written so far
    std::int64_t filesize = 0;    // Content-Length value, 0 when none was announced
    int F_chunked = 0;            // 1 while the body is decoded as chunked
    std::int64_t chunk_left = 0;  // data bytes of the current chunk not yet written
    std::int64_t chunk_count = 0; // size lines reached so far
    bool chunk_done = false;      // the last (size 0) chunk's size line has been read
    Framing framing;              // unfinished framing held over between blocks
    std::int64_t resumed_from = 0;  // bytes the file held before this answer
    timeval starttime{};          // when the transfer started
    timeval stoptime{};           // latest clock sample
    timeval lasttime{};           // latest progress display
};

/// Puts `st` back into its state before any transfer (sockets are not closed).
void reset_transfer(TransferState& st);

}  // namespace fetch
