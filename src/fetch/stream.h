#pragma once

// The stream side of a transfer, as the loop steps it: one connection
// carrying one exchange into one sink. Each step returns its events; a
// failure leaves the transfer failed with an outcome, and the loop decides.

#include <cstdint>
#include <string>

#include "fetch/transfer.h"

namespace fetch {

/// What a step of a transfer brought about, for the loop to decide on.
struct Events {
    bool taken = false;     // the first hop took its connection
    bool answered = false;  // the answer's first byte, or its end, arrived
    bool ended = false;     // it is done: whole, or answered with a status other than "200"
    bool failed = false;    // it failed: its outcome says why
    bool restart = false;   // its answer did not fit the range asked: the file is to be asked for whole, at once
};

/// Opens a connection to `to` for the transfer and sends its request as far
/// as that goes without waiting. `to` must outlast the transfer; the address
/// that takes the run's first connection is kept in it.
Events begin(Transfer& t, Archive& to, bool beside_others);

/// The connection and the events the transfer waits for.
int socket_of(const Transfer& t);
short events_of(const Transfer& t);

/// True when bytes of the answer have arrived that no poll would report:
/// TLS has them decrypted already.
bool has_buffered(const Transfer& t);

/// Goes on as far as the connection allows without waiting.
Events advance(Transfer& t);

/// Ends the transfer's connection, silent too long, as a cut one: what its
/// answer wrote stays; `text` says why.
Events silent(Transfer& t, std::string text);

/// Leaves `t` failed for `why`, met elsewhere (by a piece of its file);
/// its connection stays as it is until the loop decides.
void fail_as(Transfer& t, const Outcome& why);

/// What ended the failed HTTP/2 stream of `t` (Fault::none for a transfer
/// with no stream, or one that did not end so); a failed read's outcome
/// then says what the server did instead.
H2Session::Fault stream_failure(Transfer& t);

/// True when `t` is a stream on an HTTP/2 connection the run's transfers
/// share, not on a connection of its own.
bool shares_connection(const Transfer& t);

/// The streams on the shared connection of `t`, itself among them; 0 when
/// that connection takes no more (the server goes away, or it failed); -1
/// when `t` has a connection of its own.
int streams_beside(const Transfer& t);

/// True when the connection being set up for `t` is ready to carry the
/// request, without waiting.
bool connected_now(const Transfer& t);

/// True when the server has acknowledged every byte of the request sent so
/// far: the connection is in its hands, not dropped by a full queue.
bool request_acknowledged(const Transfer& t);

/// Closes a connection that has had no answer yet: the transfer waits to be
/// begun again. Nothing of an answer has reached its file.
void give_back(Transfer& t);

}  // namespace fetch
