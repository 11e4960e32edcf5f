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

bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_request(int fd) {
    std::string req;
    char buf[4096];
    while (req.size() < kMaxRequest) {
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxRequest - req.size()), 0);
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

void orderly_close(int fd) {
    // Unread input at close turns the FIN into a RST, which could cost the
    // peer data it has not read yet; take whatever is pending first.
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

// Turns away every connection already waiting on `listen_fd`, as a server
// that takes one at a time does while it serves another.
void turn_away(int listen_fd, int record_fd, ScriptedServer::Limit limit) {
    pollfd waiting{listen_fd, POLLIN, 0};
    while (::poll(&waiting, 1, 0) > 0) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (limit == ScriptedServer::Limit::busy) {
            record(record_fd, "TURNED AWAY " + read_request(fd));
            send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            orderly_close(fd);
        } else {
            record(record_fd, "TURNED AWAY ");
            struct linger lg {1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
        }
    }
}

struct Listener {
    int fd;
    int record_fd;
    ScriptedServer::Limit limit;
    std::atomic<int>* playing = nullptr;  // concurrent: replies being played, until their close
};

void play(int fd, const Reply& reply, const Listener& from) {
    const auto closing = [&] {
        if (from.limit == ScriptedServer::Limit::busy || from.limit == ScriptedServer::Limit::reset) {
            turn_away(from.fd, from.record_fd, from.limit);
        }
        // Counted out before the peer can see the close.
        if (from.playing != nullptr) from.playing->fetch_sub(1);
    };
    bool open = true;
    for (const Step& step : reply.steps) {
        // After the close only marks are still made: one there tells
        // another reply that the peer has been sent the end of this one.
        if (!open && step.kind != Step::touch) continue;
        switch (step.kind) {
            case Step::send:
                // A peer that has gone away is part of what tests provoke; go on.
                send_all(fd, step.bytes);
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
                closing();
                orderly_close(fd);
                open = false;
                break;
            case Step::reset: {
                closing();
                struct linger lg {1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                ::close(fd);
                open = false;
                break;
            }
        }
    }
    if (open) {
        closing();
        orderly_close(fd);
    }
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

[[noreturn]] void serve(int listen_fd, int record_fd, const std::vector<Route>& routes,
                        const Reply& fallback, ScriptedServer::Limit limit, std::atomic<int>* most) {
    const Listener from{listen_fd, record_fd, limit};
    std::deque<int> taken;
    ::alarm(kWatchdogSeconds);
    // Children that played a reply are reaped by the kernel.
    ::signal(SIGCHLD, SIG_IGN);
    for (;;) {
        const int fd = next_connection(listen_fd, limit, taken, most);
        const std::string req = read_request(fd);
        record(record_fd, req);
        const std::string target = request_target(req);
        const Route* route = nullptr;
        for (const Route& r : routes) {
            if (r.path.empty() || r.path == target) {
                route = &r;
                break;
            }
        }
        const Reply reply = route == nullptr ? fallback : route->respond ? route->respond(req) : route->reply;
        if (limit != ScriptedServer::Limit::concurrent) {
            play(fd, reply, from);
            continue;
        }
        // The reply is chosen here, so that state a route keeps lasts
        // across connections; a child plays it, and dies with the server.
        // most[1] counts the replies being played: the most at once go
        // to most[0]. A reply is played within its connection's life.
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
            close_all_but({fd, go[0]});  // ready[1] too: the server sees it closed
            wait_for_close(go[0]);
            ::close(go[0]);
            Listener counted = from;
            counted.fd = -1;
            counted.record_fd = -1;
            counted.playing = &most[1];
            play(fd, reply, counted);
            ::_exit(0);
        }
        if (child < 0) most[1].fetch_sub(1);
        ::close(ready[1]);
        if (child > 0) wait_for_close(ready[0]);
        ::close(ready[0]);
        ::close(fd);
        ::close(go[0]);
        ::close(go[1]);  // lets the child play
    }
}

}  // namespace

Reply Reply::Http(int code, std::string body, std::string extra_headers) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                       extra_headers + "\r\n";
    return Bytes(head + body);
}

ScriptedServer::ScriptedServer(std::vector<Route> routes, Reply fallback, Limit limit, int backlog) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return;
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(lfd, backlog) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
        ::close(lfd);
        return;
    }
    // The child appends to this memory file and the parent reads it with
    // pread: unlike a pipe it never fills up and blocks the child.
    record_fd_ = ::memfd_create("scripted-server-requests", MFD_CLOEXEC);
    if (record_fd_ < 0) {
        ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
        ::close(lfd);
        return;
    }
    // Shared with the child, which counts the connections it sees open together.
    void* shared = ::mmap(nullptr, 3 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        ::close(lfd);
        return;
    }
    most_ = new (shared) std::atomic<int>[3]{0, 0, 0};
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(lfd);
        return;
    }
    if (pid == 0) {
        close_all_but({lfd, record_fd_});
        serve(lfd, record_fd_, routes, fallback, limit, most_);  // never returns into the test
    }
    ::close(lfd);
    pid_ = pid;
    port_ = ntohs(addr.sin_port);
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

std::string ScriptedServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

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

std::vector<std::string> targets(ScriptedServer& server, std::size_t from) {
    const std::vector<std::string> all = server.requests();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(request_target(all[i]));
    return out;
}

}  // namespace testsupport
