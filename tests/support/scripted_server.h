#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// One action of a scripted reply. Steps that order the reply after what the
// tool did wait for an event (drain, await), never for a time.
struct Step {
    enum Kind { send, pause, drain, await, touch, stall, close, cut, reset } kind;
    std::string bytes;  // for send; the file's path for await
    int ms = 0;         // for pause

    static Step Send(std::string b);
    static Step Pause(int ms);
    // Waits until the peer has acknowledged every byte sent so far: they are
    // then in its receive queue, where a reset that follows cannot discard them.
    static Step Drain();
    // Sends nothing until the file `path` exists; the test creates it once it
    // has seen the tool do what the next steps must follow.
    static Step Await(std::string path);
    // Creates the file `path`, for another reply's Await: the replies of a
    // concurrent server end in an order the test chooses. Unlike every other
    // step it is still taken after a Close or Reset, so that a mark can say
    // the peer has been sent the end.
    static Step Touch(std::string path);
    static Step Stall();  // keep the connection open and send nothing until the server is destroyed
    static Step Close();  // orderly close (the default end of a reply), after TLS close_notify
    // An orderly close without TLS close_notify, which a TLS peer cannot
    // tell from a cut; over plain HTTP the same as Close.
    static Step Cut();
    static Step Reset();  // close with SO_LINGER 0, so the peer gets a RST
};

struct Reply {
    std::vector<Step> steps;

    static Reply Bytes(std::string b);  // send these bytes, then close
    // "HTTP/1.1 <code> <reason>\r\nContent-Length: N\r\nConnection: close\r\n" + extra_headers +
    // "\r\n" + body, then close
    static Reply Http(int code, std::string body, std::string extra_headers = "");
};

// Path "" matches any request target.
struct Route {
    std::string path;
    Reply reply;
    // When set, makes the reply from the whole request instead (it runs in
    // the server's process, so state it keeps lasts across connections).
    std::function<Reply(const std::string& request)> respond = nullptr;
};

// How a server's connections are carried: plain HTTP on 127.0.0.1 unless
// told otherwise.
struct Transport {
    bool ipv6 = false;  // listen on [::1] instead
    // A certificate (PEM: the server's own, then any chain) and its key:
    // every connection speaks TLS with them, and a reply's bytes go out as
    // TLS records.
    std::string cert, key;
    // Steps played on the nth connection accepted (0 the first), once its
    // first bytes (a TLS client's hello) have arrived and before the server
    // answers them: an Await holds a handshake until the test lets it go on,
    // a Reset ends it, a Touch tells the test it got that far. With
    // Limit::concurrent such a connection is served whole by a child of its
    // own (handshake, request, reply), so that it holds no other; its reply
    // is chosen there, and state a route keeps does not reach it.
    std::map<int, Reply> before_handshake;
};

// A loopback HTTP server that plays exact bytes, so tests control every byte
// the tool reads. It runs in a forked child (no threads in the test process)
// listening on 127.0.0.1 at a port the system picks, and serves connections
// one after another (or, with Limit::concurrent, each in a child of its own): it reads a request up to and including the first
// "\r\n\r\n" (or until the peer closes, or 64 KiB), records it, then plays
// the reply of the first route whose path equals the request target (the
// second word of the request line), or the fallback. A Transport makes it
// listen on [::1], or speak TLS: the same replies then go out encrypted.
class ScriptedServer {
 public:
    // How a server that serves one connection at a time treats the others.
    enum class Limit {
        none,    // every connection is served in turn
        busy,    // one already waiting when the served one closes gets "503"
        reset,   // one already waiting when the served one closes is reset unread
        concurrent,  // every connection is served at once, by a process of its own
        queue,   // the others wait in the listen queue, taken one at a time
    };

    // With a limit, a connection turned away is recorded as "TURNED AWAY "
    // followed by the request it sent ("" when reset unread).
    // `backlog` is the listen queue's length: a server that serves one
    // connection at a time with a short queue drops connections beyond it.
    explicit ScriptedServer(std::vector<Route> routes,
                            Reply fallback = Reply::Http(404, "not found\n"),
                            Limit limit = Limit::none, int backlog = 16);
    ScriptedServer(Transport transport, std::vector<Route> routes,
                   Reply fallback = Reply::Http(404, "not found\n"), Limit limit = Limit::none,
                   int backlog = 16);
    ~ScriptedServer();  // kills (SIGKILL) and reaps the child
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const;
    // Without a limit: the most client connections seen open together (the
    // one taken to be served and those made and waiting), and their mean
    // over the connections served. Concurrent: the most replies played at
    // once (each within its connection's life), no mean. 0 with a limit.
    int most_connections() const;
    double mean_connections() const;
    std::string address() const;  // "127.0.0.1:<port>", or "[::1]:<port>"
    // What PLUMFETCH_ARCHIVE names to reach it: address() over plain HTTP,
    // "https://localhost:<port>" over TLS.
    std::string archive() const;
    // The exact request bytes received so far, in order (non-blocking
    // snapshot). Bytes that arrived together with the end of the header are
    // kept, so a client that sends more than its header shows it here.
    std::vector<std::string> requests();
    // True once at least n requests have been recorded.
    bool wait_requests(size_t n, int timeout_ms = 5000);

 private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool ipv6_ = false;
    bool tls_ = false;
    int record_fd_ = -1;  // shared with the child, which appends length-prefixed records
    std::atomic<int>* most_ = nullptr;  // shared with the child: most, sum, connections served
    off_t record_read_ = 0;
    std::string pending_;
    std::vector<std::string> requests_;
};

// `request` without its header line `name`, when it has one: a test that
// checks every other byte of a request leaves that line to others.
std::string without_field(std::string request, const std::string& name);

// The value of `request`'s header line `name`, or "(none)".
std::string field_of(const std::string& request, const std::string& name);

// True when a socket can listen on [::1]: tests over IPv6 skip without it.
bool ipv6_loopback();

// The request targets (second word of each request line) the server has
// recorded so far, from the `from`th request on.
std::vector<std::string> targets(ScriptedServer& server, std::size_t from = 0);

}  // namespace testsupport
