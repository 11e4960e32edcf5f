#pragma once

// What went wrong with a connection or an answer, as a value: the layer
// that meets the failure fills it in, and the loop alone decides what
// follows.

#include <string>

#include "fetch/die.h"

namespace fetch {

/// Why a transfer ended early, as the run reports it when that is final.
struct Outcome {
    bool turned_away = false;    // the server would not take the connection or its request
    int status = 0;              // the run's exit status
    int err = 0;                 // the errno of the perror form; 0: `text` is the whole message
    std::string text;            // what the perror form names, or the message
    Cause cause = Cause::other;  // what it was about, where there is more to say
};

/// An outcome with the run's status for a network failure.
inline Outcome network_failure(int err, std::string text, bool turned_away = false) {
    Outcome o;
    o.turned_away = turned_away;
    o.status = exit_network;
    o.err = err;
    o.text = std::move(text);
    return o;
}

}  // namespace fetch
