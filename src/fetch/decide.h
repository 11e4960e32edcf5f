#pragma once

// The loop's decisions, as pure functions of what it knows: what follows a
// failure, a piece's failure, and how many connections pieces may take.
// Tried on tables without a socket.

#include <cstdint>

#include "fetch/outcome.h"

namespace fetch {

/// What follows a transfer's failure.
enum class AfterFailure {
    ask_whole,   // ranges the run chose itself went wrong: the file is asked for whole
    report,      // final: the run ends with its outcome
    again_now,   // turned away before its turn: begun again as the budget allows
    again_alone, // turned away at its turn, beside others: begun again once it is alone
    at_turn,     // failed before its turn: made again at its turn, fresh
};

/// A failure at the transfer's turn is final, as it would be for a
/// transfer of its own, unless the server turned away a connection that
/// was opened beside others: then it only limits connections.
AfterFailure after_failure(const Outcome& o, bool own_range, bool at_turn, bool beside_others);

/// What follows a piece's failure: what the server does to ranges never
/// fails a file that a plain request gets.
enum class AfterPiece {
    file_fails,            // the disk cannot take the bytes: the file's failure, as it would be anyway
    no_more_pieces,        // the server turned the connection away: no more pieces in the run
    no_more_for_the_file,  // anything else: the file goes on as on one connection
};
AfterPiece after_piece_failure(const Outcome& o);

/// Less than this over the quickest answer's wait is no sign of a full path.
inline constexpr std::int64_t congestion_least = 2'000'000;

/// The most connections pieces may take, `cap` until now, once a piece's
/// answer has come `waited` ns after its request with `open` connections
/// open, the quickest answer so far having waited `quickest`: one that
/// waited longer waited behind the others' bytes (the path is full, and
/// one connection fewer carries as much); a prompt one lets the run try
/// one more, up to `most`.
int piece_cap_after(int cap, int open, std::int64_t waited, std::int64_t quickest, int most);

}  // namespace fetch
