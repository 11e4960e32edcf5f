#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fetch/fetch.h"

namespace fetch {

/// A transfer of a later turn of the walk, known before its turn comes.
struct Upcoming {
    long turn = 0;          // its place in the walk
    std::string name;       // the index line, so that one name is not asked for twice
    std::int64_t have = 0;  // the part file's bytes the request continues from, 0: none
    std::string validator;  // the Last-Modified value it sends with them
    std::string request;    // the exact request its turn will send
};

/// Gives the next upcoming transfer in walk order; false when there is none.
using UpcomingSource = std::function<bool(Upcoming&)>;

/// Starts working ahead of the walk: connections for the next transfers are
/// opened, and their requests sent, while the current body still arrives, so
/// that their set-up round trips overlap. At most `connections` are open at
/// once, the current transfer's included; 1 does nothing ahead. Answers are
/// read only at their turn: until then they wait in the kernel's socket
/// buffers. An early request goes out only while no earlier answer is known
/// to be far from complete, and a long early answer that would wait behind
/// another long one is given up and asked for again later, so that no server
/// waits on a reader for long.
/// Every request goes to host:port, the archive of the run.
void ahead_start(int connections, const char* host, std::uint16_t port, UpcomingSource source);

/// Closes every early connection; nothing more is done ahead.
void ahead_stop();

/// True when the transfers of the window include `name`.
bool ahead_holds(std::string_view name);

/// At the turn of `turn`: the early connection made for it, its request
/// fully sent and the socket blocking again, when that request continues the
/// same bytes of the part file as `resume` does (nullptr: a plain request);
/// otherwise -1. Early connections of earlier turns are closed.
int ahead_take(long turn, const PartFile* resume);

/// Before a transfer opens a connection of its own: gives up the latest
/// early connections as far as needed to stay within the number allowed.
void ahead_make_room();

/// A server that limits connections turned an early one away: every early
/// connection is closed, and the run goes on one connection at a time.
void ahead_collapse();

/// Between the blocks of the current transfer: looks after the early
/// connections and opens new ones as far as the current answer allows.
void ahead_pump();

/// True while early connections need the current transfer's waits to look
/// after them.
bool ahead_busy();

/// Waits until `fd` is readable (or has ended), looking after the early
/// connections meanwhile.
void ahead_wait(int fd);

}  // namespace fetch
