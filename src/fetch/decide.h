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
    again_later, // a stream turned away: asked again after a pause, fresh
    resume_later,  // a stream its server's going away cut: asked again after a pause for what its part file lacks
};

/// A failure at the transfer's turn is final, as it would be for a
/// transfer of its own, unless the server turned away a connection that
/// was opened beside others: then it only limits connections.
AfterFailure after_failure(const Outcome& o, bool own_range, bool at_turn, bool beside_others);

/// A stream of an HTTP/2 connection shares it with the run's others, so it
/// is always beside others: one the server turns away (refuses or resets
/// before its head, answers 503 or 429, answers with a head that breaks
/// HTTP/2) or cuts by going away (GOAWAY) is asked again after a pause, but
/// at most this many times a turn, all those causes together. After that
/// its answer stands as one connection's alone would: a status ends its
/// file, a refusal or a reset is final at its turn.
inline constexpr int most_asked_again = 3;

/// True while a turn whose streams were turned away `times` times, the
/// last included, may ask again.
inline bool may_ask_again(int times) { return times <= most_asked_again; }

/// The pause before a turn's stream is asked again for the `times`th time
/// (from 1), in ns: long enough for a server that sheds load to recover,
/// short beside any file's transfer, growing.
std::int64_t pause_before_asking(int times);

/// What follows the failure of a stream on an HTTP/2 connection: `gone`
/// when its server's going away cut it, `times` the turn's streams turned
/// away or cut so, this one included (0 when this failure is neither).
/// Anything else fails it as a cut connection, as after_failure says.
AfterFailure after_stream_failure(const Outcome& o, bool own_range, bool at_turn, bool gone, int times);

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
