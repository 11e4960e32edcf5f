#pragma once

// Chunked transfer coding decoded block by block, with no I/O: chunk data
// goes to a sink, and a broken framing is handed on as plain bytes.

#include <cstddef>
#include <functional>

#include "fetch/transfer_state.h"

namespace fetch {

enum class ChunkResult {
    ok,             // the block was decoded; the body may go on in the next block
    framing_error,  // the body is not chunked as claimed; F_chunked is now 0
};

/// Receives bytes destined for the local file.
using Sink = std::function<void(const char*, std::size_t)>;

/// Decodes one block of a chunked body, giving chunk data to `out` and
/// counting it in st.datasize. Framing cut by the end of the block is held in
/// st and finished with the next block, so the output does not depend on
/// where blocks split. After the last chunk's size line nothing more is
/// written. On a framing error the bytes from the start of the broken framing
/// on (held ones first, then the rest of this block) are given to `out` as
/// plain data, F_chunked having been cleared just before; later blocks are
/// the caller's to write. `used`, when given, gets the bytes of the block
/// that were the body's: fewer than `n` only once the last chunk's size line
/// has been read, the rest being what follows the body.
ChunkResult decode_block(TransferState& st, const char* buf, std::size_t n, const Sink& out,
                         std::size_t* used = nullptr);

/// True when the body ended before the last chunk's size line was read.
inline bool chunked_incomplete(const TransferState& st) {
    return st.F_chunked != 0 && !st.chunk_done;
}

}  // namespace fetch
