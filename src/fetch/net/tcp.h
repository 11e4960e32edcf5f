#pragma once

// The chain's first stage: a non-blocking TCP connection to the first hop,
// falling through the hop's addresses until one takes it.

#include <sys/types.h>

#include <cstddef>

#include "fetch/net/route.h"
#include "fetch/outcome.h"

namespace fetch {

/// How far a stage's set-up has come.
enum class Setup {
    again,   // it waits for what wants() says
    ready,   // it carries bytes
    failed,  // see its failure
};

class Tcp {
 public:
    /// Begins to connect to the route's chosen address, or its first.
    Setup open(Route& route, const char* who);
    /// Goes on once the socket is writable.
    Setup connect();
    ssize_t send(const char* buf, std::size_t n);  // as send(2), never raising SIGPIPE
    ssize_t recv(char* buf, std::size_t n);        // as read(2)
    /// True when the peer has acknowledged every byte sent so far; true too
    /// when that cannot be told.
    bool acknowledged() const;
    /// Closes the socket; `whole`: its answer was read to the end.
    void close(bool whole);

    int fd() const { return fd_; }
    bool taken() const { return taken_; }
    const Outcome& failure() const { return failure_; }

 private:
    Setup dial();
    Setup connect_failed(int err);
    Setup failed(int err, const char* what, bool turned_away);

    Route* route_ = nullptr;
    const char* who_ = "";  // "" for the archive, or "proxy HOST:PORT: " before a failure's text
    int fd_ = -1;
    int address_ = 0;       // which of the route's addresses it goes to
    bool taken_ = false;    // the connection was made
    Outcome failure_;
};

}  // namespace fetch
