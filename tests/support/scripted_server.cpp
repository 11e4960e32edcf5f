#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include <gtest/gtest.h>

#include "support/run_tool.h"

namespace testsupport {

Step Step::Send(std::string b) { return Step{send, std::move(b), 0}; }
Step Step::Pause(int ms) { return Step{pause, {}, ms}; }
Step Step::Drain() { return Step{drain, {}, 0}; }
Step Step::Await(std::string path) { return Step{await, std::move(path), 0}; }
Step Step::Touch(std::string path) { return Step{touch, std::move(path), 0}; }
Step Step::Stall() { return Step{stall, {}, 0}; }
Step Step::Close() { return Step{close, {}, 0}; }
Step Step::Cut() { return Step{cut, {}, 0}; }
Step Step::Reset() { return Step{reset, {}, 0}; }

Reply Reply::Bytes(std::string b) { return Reply{{Step::Send(std::move(b)), Step::Close()}}; }

namespace {

const char* reason_phrase(int code) {
    switch (code) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// The watchdog: a child left behind by a test that forgot its server (or
// crashed) must not outlive the test run for long.
constexpr unsigned kWatchdogSeconds = 60;
constexpr size_t kMaxRequest = 64 * 1024;

void sleep_ms(int ms) {
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Closes every descriptor above 2 but the ones named, so that the child holds
// no pipe ends of other test processes (which would keep their EOF away).
void close_all_but(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned lo = 3;
    for (int k : keep) {
        if (k < static_cast<int>(lo)) continue;
        if (static_cast<unsigned>(k) > lo) ::close_range(lo, static_cast<unsigned>(k) - 1, 0);
        lo = static_cast<unsigned>(k) + 1;
    }
    ::close_range(lo, ~0U, 0);
}

// One connection as the server plays it: through TLS once its handshake
// is done, when the server speaks it.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
};

bool send_all(const Conn& c, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        size_t put = 0;
        ssize_t n;
        if (c.ssl != nullptr) {
            n = SSL_write_ex(c.ssl, bytes.data() + done, bytes.size() - done, &put) == 1
                    ? static_cast<ssize_t>(put)
                    : -1;
        } else {
            n = ::send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// What has arrived, as recv() gives it: 0 once the peer has ended (over
// TLS, however it ended).
ssize_t receive(const Conn& c, char* buf, size_t n) {
    if (c.ssl == nullptr) return ::recv(c.fd, buf, n, 0);
    size_t got = 0;
    return SSL_read_ex(c.ssl, buf, n, &got) == 1 ? static_cast<ssize_t>(got) : 0;
}

std::string read_request(const Conn& c) {
    std::string req;
    char buf[4096];
    while (req.size() < kMaxRequest) {
        ssize_t n = receive(c, buf, std::min(sizeof buf, kMaxRequest - req.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t from = req.size() >= 3 ? req.size() - 3 : 0;
        req.append(buf, static_cast<size_t>(n));
        if (req.find("\r\n\r\n", from) != std::string::npos) break;
    }
    return req;
}

std::string request_target(const std::string& req) {
    const std::string line = req.substr(0, req.find_first_of("\r\n"));
    const size_t start = line.find(' ');
    if (start == std::string::npos) return {};
    const size_t end = line.find(' ', start + 1);
    return line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

void record(int fd, const std::string& req) {
    // One write per record, so the parent never sees a length without its bytes.
    const uint32_t len = static_cast<uint32_t>(req.size());
    std::string rec(reinterpret_cast<const char*>(&len), sizeof len);
    rec += req;
    size_t done = 0;
    while (done < rec.size()) {
        ssize_t n = ::write(fd, rec.data() + done, rec.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ::_exit(2);
        done += static_cast<size_t>(n);
    }
}

// Blocks until every write end of the pipe whose read end is `fd` is closed.
void wait_for_close(int fd) {
    char byte;
    while (::read(fd, &byte, 1) != 0 && (errno == EINTR || errno == EAGAIN)) {
    }
}

// Lets go of the connection's TLS state without a word to the peer.
void drop_tls(Conn& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    c.ssl = nullptr;
}

// An orderly close; `notify` sends TLS close_notify first.
void orderly_close(Conn& c, bool notify = true) {
    if (notify && c.ssl != nullptr) SSL_shutdown(c.ssl);
    drop_tls(c);
    // Unread input at close turns the FIN into a RST, which could cost the
    // peer data it has not read yet; take whatever is pending first.
    char buf[4096];
    while (::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ::close(c.fd);
}

void reset(Conn& c) {
    drop_tls(c);
    struct linger lg {1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c.fd);
}

struct Listener {
    int fd;
    int record_fd;
    ScriptedServer::Limit limit;
    std::atomic<int>* playing = nullptr;  // concurrent: replies being played, until their close
    SSL_CTX* tls = nullptr;               // the server speaks TLS
};

bool welcome(Conn& c, const Reply* before, const Listener& from);

// Turns away every connection already waiting on the listening socket, as
// a server that takes one at a time does while it serves another.
void turn_away(const Listener& from) {
    // Those it turns away end no life of a connection served.
    Listener away = from;
    away.limit = ScriptedServer::Limit::none;
    pollfd waiting{from.fd, POLLIN, 0};
    while (::poll(&waiting, 1, 0) > 0) {
        Conn c{::accept4(from.fd, nullptr, nullptr, SOCK_CLOEXEC)};
        if (c.fd < 0) return;
        if (from.limit == ScriptedServer::Limit::busy) {
            if (!welcome(c, nullptr, away)) continue;
            record(from.record_fd, "TURNED AWAY " + read_request(c));
            send_all(c, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            orderly_close(c);
        } else {
            record(from.record_fd, "TURNED AWAY ");
            reset(c);
        }
    }
}

// The end of a connection's life as the server sees it.
void closing(const Listener& from) {
    if (from.limit == ScriptedServer::Limit::busy || from.limit == ScriptedServer::Limit::reset) {
        turn_away(from);
    }
    // Counted out before the peer can see the close.
    if (from.playing != nullptr) from.playing->fetch_sub(1);
}

// Plays the steps; false once they have closed the connection.
bool play_steps(Conn& c, const std::vector<Step>& steps, const Listener& from) {
    const int fd = c.fd;
    bool open = true;
    for (const Step& step : steps) {
        // After the close only marks are still made: one there tells
        // another reply that the peer has been sent the end of this one.
        if (!open && step.kind != Step::touch) continue;
        switch (step.kind) {
            case Step::send:
                // A peer that has gone away is part of what tests provoke; go on.
                send_all(c, step.bytes);
                break;
            case Step::pause:
                sleep_ms(step.ms);
                break;
            case Step::drain: {
                // SIOCOUTQ counts the bytes not yet acknowledged. A peer
                // that has gone away empties the queue too.
                int left = 0;
                while (::ioctl(fd, SIOCOUTQ, &left) == 0 && left > 0) sleep_ms(1);
                break;
            }
            case Step::await:
                while (::access(step.bytes.c_str(), F_OK) != 0) sleep_ms(1);
                break;
            case Step::touch: {
                const int made = ::open(step.bytes.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (made >= 0) ::close(made);
                break;
            }
            case Step::stall:
                for (;;) ::pause();
            case Step::close:
            case Step::cut:
                closing(from);
                orderly_close(c, step.kind == Step::close);
                open = false;
                break;
            case Step::reset:
                closing(from);
                reset(c);
                open = false;
                break;
        }
    }
    return open;
}

void play(Conn& c, const Reply& reply, const Listener& from) {
    if (!play_steps(c, reply.steps, from)) return;
    closing(from);
    orderly_close(c);
}

// Readies a connection for its request: plays `before` once the client's
// first bytes have arrived, then makes the server's side of the TLS
// handshake. False when the connection has been closed meanwhile.
bool welcome(Conn& c, const Reply* before, const Listener& from) {
    if (before != nullptr) {
        pollfd hello{c.fd, POLLIN, 0};
        while (::poll(&hello, 1, -1) < 0 && errno == EINTR) {
        }
        if (!play_steps(c, before->steps, from)) return false;
    }
    if (from.tls == nullptr) return true;
    c.ssl = SSL_new(from.tls);
    if (c.ssl != nullptr && SSL_set_fd(c.ssl, c.fd) == 1 && SSL_accept(c.ssl) == 1) return true;
    // The client refused the certificate, or went away: no request comes.
    closing(from);
    orderly_close(c, false);
    return false;
}

struct Script {
    const std::vector<Route>& routes;
    const Reply& fallback;
    const std::map<int, Reply>& before_handshake;
};

// Reads and records the request, and chooses its reply.
Reply take_request(const Conn& c, int record_fd, const Script& script) {
    const std::string req = read_request(c);
    record(record_fd, req);
    const std::string target = request_target(req);
    for (const Route& r : script.routes) {
        if (r.path.empty() || r.path == target) return r.respond ? r.respond(req) : r.reply;
    }
    return script.fallback;
}

// The next connection to serve. Without a limit, every connection already
// made is taken at once and served in order, so that their number shows how
// many the client has open together: the most seen, their sum and the
// connections served go to most[0..2].
int next_connection(int listen_fd, ScriptedServer::Limit limit, std::deque<int>& taken,
                    std::atomic<int>* most) {
    if (limit == ScriptedServer::Limit::none || limit == ScriptedServer::Limit::concurrent) {
        pollfd waiting{listen_fd, POLLIN, 0};
        while (::poll(&waiting, 1, 0) > 0) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            taken.push_back(fd);
        }
    }
    int fd;
    if (!taken.empty()) {
        fd = taken.front();
        taken.pop_front();
    } else {
        while ((fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
            if (errno != EINTR && errno != ECONNABORTED) ::_exit(1);
        }
    }
    if (limit == ScriptedServer::Limit::concurrent) return fd;  // counted as it is served
    const int open = static_cast<int>(taken.size()) + 1;
    if (open > most[0].load()) most[0].store(open);
    most[1].fetch_add(open);
    most[2].fetch_add(1);
    return fd;
}

// Serves a connection in a child of its own, which dies with the server.
// `record_fd` is kept for a child that records the request itself.
void hand_over(Conn& c, const Listener& from, std::atomic<int>* most, int record_fd,
               const std::function<void(Conn&, const Listener&)>& serve_it) {
    // most[1] counts the replies being played: the most at once go to
    // most[0]. A reply is played within its connection's life.
    const int playing = most[1].fetch_add(1) + 1;
    if (playing > most[0].load()) most[0].store(playing);
    // The child must be the only holder of its connection, and hold no
    // other, before it plays a step: a close or reset it plays reaches
    // the peer only once no process holds the socket any more, and a
    // mark it makes after one says it has. So the child first closes
    // everything but its connection (connections taken and not yet
    // served are inherited too), which the server waits for, and then
    // waits until the server has closed its own copy.
    int ready[2] = {-1, -1}, go[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) ::_exit(2);
    const pid_t server = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A server killed before that call sends no signal: a child left
        // behind would hold the test's output open until its watchdog.
        if (::getppid() != server) ::_exit(0);
        ::alarm(kWatchdogSeconds);
        close_all_but({c.fd, go[0], record_fd});  // ready[1] too: the server sees it closed
        wait_for_close(go[0]);
        ::close(go[0]);
        Listener counted = from;
        counted.fd = -1;
        counted.record_fd = record_fd;
        counted.playing = &most[1];
        serve_it(c, counted);
        ::_exit(0);
    }
    if (child < 0) most[1].fetch_sub(1);
    ::close(ready[1]);
    if (child > 0) wait_for_close(ready[0]);
    ::close(ready[0]);
    // The child's copy of the TLS state goes on; this one ends unsaid.
    drop_tls(c);
    ::close(c.fd);
    ::close(go[0]);
    ::close(go[1]);  // lets the child play
}

[[noreturn]] void serve(const Listener& from, const Script& script, std::atomic<int>* most) {
    const bool concurrent = from.limit == ScriptedServer::Limit::concurrent;
    std::deque<int> taken;
    ::alarm(kWatchdogSeconds);
    // Children that played a reply are reaped by the kernel.
    ::signal(SIGCHLD, SIG_IGN);
    // A TLS write to a peer that has gone away must fail, not end the server.
    ::signal(SIGPIPE, SIG_IGN);
    for (int n = 0;; ++n) {
        Conn c{next_connection(from.fd, from.limit, taken, most)};
        const auto held = script.before_handshake.find(n);
        const Reply* before = held == script.before_handshake.end() ? nullptr : &held->second;
        if (!concurrent) {
            if (welcome(c, before, from)) play(c, take_request(c, from.record_fd, script), from);
            continue;
        }
        if (before != nullptr) {
            // A connection held back must hold no other.
            hand_over(c, from, most, from.record_fd, [&](Conn& mine, const Listener& counted) {
                if (!welcome(mine, before, counted)) return;
                play(mine, take_request(mine, counted.record_fd, script), counted);
            });
            continue;
        }
        if (!welcome(c, before, from)) continue;
        // The reply is chosen here, so that state a route keeps lasts
        // across connections; a child plays it.
        const Reply reply = take_request(c, from.record_fd, script);
        hand_over(c, from, most, -1, [&](Conn& mine, const Listener& counted) { play(mine, reply, counted); });
    }
}

// A socket listening on the loopback address of its family, at a port the
// system picks; -1 when it cannot be had.
int listen_on_loopback(bool ipv6, int backlog, uint16_t& port) {
    const int lfd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return -1;
    sockaddr_storage addr{};
    socklen_t len;
    if (ipv6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(addr);
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_loopback;
        len = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(addr);
        four.sin_family = AF_INET;
        four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof four;
    }
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(lfd, backlog) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(lfd);
        errno = err;
        return -1;
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                      : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    return lfd;
}

// The server's TLS context, made before the fork so that a certificate that
// cannot be loaded fails the test at once.
SSL_CTX* server_context(const Transport& transport) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx, transport.cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, transport.key.c_str(), SSL_FILETYPE_PEM) == 1) {
        return ctx;
    }
    ADD_FAILURE() << "cannot serve TLS with " << transport.cert << " and " << transport.key;
    SSL_CTX_free(ctx);
    return nullptr;
}

}  // namespace

Reply Reply::Http(int code, std::string body, std::string extra_headers) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                       extra_headers + "\r\n";
    return Bytes(head + body);
}

ScriptedServer::ScriptedServer(std::vector<Route> routes, Reply fallback, Limit limit, int backlog)
    : ScriptedServer(Transport{}, std::move(routes), std::move(fallback), limit, backlog) {}

ScriptedServer::ScriptedServer(Transport transport, std::vector<Route> routes, Reply fallback, Limit limit,
                               int backlog)
    : ipv6_(transport.ipv6), tls_(!transport.cert.empty()) {
    uint16_t port = 0;
    const int lfd = listen_on_loopback(ipv6_, backlog, port);
    if (lfd < 0) {
        ADD_FAILURE() << "cannot listen on " << (ipv6_ ? "[::1]" : "127.0.0.1") << ": " << std::strerror(errno);
        return;
    }
    SSL_CTX* tls = tls_ ? server_context(transport) : nullptr;
    if (tls_ && tls == nullptr) {
        ::close(lfd);
        return;
    }
    // The child appends to this memory file and the parent reads it with
    // pread: unlike a pipe it never fills up and blocks the child.
    record_fd_ = ::memfd_create("scripted-server-requests", MFD_CLOEXEC);
    if (record_fd_ < 0) {
        ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
        ::close(lfd);
        SSL_CTX_free(tls);
        return;
    }
    // Shared with the child, which counts the connections it sees open together.
    void* shared = ::mmap(nullptr, 3 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        ::close(lfd);
        SSL_CTX_free(tls);
        return;
    }
    most_ = new (shared) std::atomic<int>[3]{0, 0, 0};
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(lfd);
        SSL_CTX_free(tls);
        return;
    }
    if (pid == 0) {
        close_all_but({lfd, record_fd_});
        const Listener from{lfd, record_fd_, limit, nullptr, tls};
        serve(from, Script{routes, fallback, transport.before_handshake}, most_);  // never returns into the test
    }
    ::close(lfd);
    SSL_CTX_free(tls);
    pid_ = pid;
    port_ = port;
}

ScriptedServer::~ScriptedServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (record_fd_ >= 0) ::close(record_fd_);
    if (most_ != nullptr) ::munmap(most_, 3 * sizeof(std::atomic<int>));
}

uint16_t ScriptedServer::port() const { return port_; }

int ScriptedServer::most_connections() const { return most_ != nullptr ? most_[0].load() : 0; }
double ScriptedServer::mean_connections() const {
    if (most_ == nullptr || most_[2].load() == 0) return 0;
    return static_cast<double>(most_[1].load()) / most_[2].load();
}

std::string ScriptedServer::address() const {
    return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::string ScriptedServer::archive() const {
    return tls_ ? "https://localhost:" + std::to_string(port_) : address();
}

std::vector<std::string> ScriptedServer::requests() {
    if (record_fd_ < 0) return requests_;
    char buf[65536];
    for (;;) {
        ssize_t n = ::pread(record_fd_, buf, sizeof buf, record_read_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending_.append(buf, static_cast<size_t>(n));
        record_read_ += n;
    }
    for (;;) {
        uint32_t len;
        if (pending_.size() < sizeof len) break;
        std::memcpy(&len, pending_.data(), sizeof len);
        if (pending_.size() < sizeof len + len) break;
        requests_.push_back(pending_.substr(sizeof len, len));
        pending_.erase(0, sizeof len + len);
    }
    return requests_;
}

bool ScriptedServer::wait_requests(size_t n, int timeout_ms) {
    return wait_until([&] { return requests().size() >= n; }, timeout_ms);
}

std::string without_field(std::string request, const std::string& name) {
    const std::size_t at = request.find("\r\n" + name + ": ");
    if (at != std::string::npos) request.erase(at, request.find("\r\n", at + 2) - at);
    return request;
}

std::string field_of(const std::string& request, const std::string& name) {
    const std::size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    const std::size_t from = at + name.size() + 4;
    return request.substr(from, request.find("\r\n", from) - from);
}

bool ipv6_loopback() {
    uint16_t port = 0;
    const int fd = listen_on_loopback(true, 1, port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::vector<std::string> targets(ScriptedServer& server, std::size_t from) {
    const std::vector<std::string> all = server.requests();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(request_target(all[i]));
    return out;
}

}  // namespace testsupport
