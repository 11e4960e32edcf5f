#pragma once

// What went wrong with a connection or an answer, as a value: the layer
// that meets the failure fills it in, and the loop alone decides what
// follows.

#include <cerrno>
#include <string>

#include "fetch/ending.h"

namespace fetch {

/// Why a transfer ended early, as the run reports it when that is final.
struct Outcome {
    bool turned_away = false;    // the server would not take the connection or its request
    int status = 0;              // the run's exit status
    int err = 0;                 // the errno of the perror form; 0: `text` is the whole message
    std::string text;            // what the perror form names, or the message
    Cause cause = Cause::other;  // what it was about, where there is more to say
    // The archive as a whole failed (its name, a connection to it or its
    // proxy, its certificate), not this file's answer: no other file would
    // fare better, and the run ends.
    bool whole_archive = false;
    // The same command run again may fare better: false where something
    // must be fixed first (a name, an address, a certificate, a login).
    bool rerun_helps = true;
};

/// Marks `o`, met while a connection was set up, as the archive's failure
/// as a whole. Nothing listens where a connection is refused: a rerun to
/// the same address would be refused too.
inline Outcome of_whole_archive(Outcome o) {
    o.whole_archive = true;
    if (o.err == ECONNREFUSED) o.rerun_helps = false;
    return o;
}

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
