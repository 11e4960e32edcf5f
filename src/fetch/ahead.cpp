#include "fetch/ahead.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fetch/http_header.h"
#include "fetch/resolve.h"
#include "fetch/transfer_state.h"

namespace fetch {

namespace {

// An answer this short is all sent once its server has written it: it waits
// in the socket buffers without keeping the server waiting.
constexpr std::int64_t short_answer = 64 * 1024;
// An answer whose rest arrives within this time is nearly complete.
constexpr double nearly_done_seconds = 1.0;
// The rate is measured over at least this much of an answer.
constexpr std::int64_t rate_sample_bytes = 256 * 1024;
constexpr double rate_sample_seconds = 0.02;
constexpr std::size_t peek_size = 16384;  // an answer's header must fit in its first block

struct Early {
    enum State {
        idle,        // no connection: given up for now, opened again later
        connecting,  // connecting, or sending the request
        awaiting,    // request sent, no answer seen yet
        short_one,   // the answer is short: it waits whole in the socket buffers
        long_one,    // the answer is long, or of unknown length
        unknown,     // the answer's header did not come in one piece; not watched
    };
    Upcoming up;
    int sock = -1;
    std::size_t sent = 0;  // bytes of the request sent
    State state = idle;
};

int limit = 1;                // connections at once, the current one's included
sockaddr_in archive{};        // where every request goes
UpcomingSource source;        // the walk's next transfers
bool exhausted = true;        // the source has no more
// The early transfers in turn order, in slots kept for the run: a slot's
// strings keep their room from one transfer to the next, so that working
// ahead allocates nothing per file.
class Window {
 public:
    template <typename E>
    struct Iter {
        Window* w;
        std::size_t i;
        E& operator*() const { return w->at(i); }
        Iter& operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const Iter& o) const { return i != o.i; }
    };

    void reserve(std::size_t n) {
        if (slots_.size() < n) slots_.resize(n);
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Early& at(std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    Early& front() { return at(0); }
    Early& back() { return at(count_ - 1); }
    // A slot at the end, as the transfer before left it: set every field.
    Early& push_back() {
        ++count_;
        return back();
    }
    void pop_front() {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void pop_back() { --count_; }
    void clear() { head_ = count_ = 0; }
    Iter<Early> begin() { return {this, 0}; }
    Iter<Early> end() { return {this, count_}; }

 private:
    std::vector<Early> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

Window window;

// Connections open now: the early ones and the current transfer's. Once a
// transfer has closed its own, the window may hold all of them: the next
// turn takes one of its connections rather than adding one.
int early_open = 0;  // early connections open, kept as they open and close

int connections_open() { return early_open + (xfer.sock >= 0 ? 1 : 0); }

bool watched(const Early& e) { return e.state == Early::connecting || e.state == Early::awaiting; }

void close_early(Early& e) {
    if (e.sock >= 0) {
        close(e.sock);
        --early_open;
    }
    e.sock = -1;
    e.sent = 0;
    e.state = Early::idle;
}

// Sends what is left of the request; false when the connection failed.
bool send_rest(Early& e) {
    const std::string& req = e.up.request;
    while (e.sent < req.size()) {
        const ssize_t n = send(e.sock, req.data() + e.sent, req.size() - e.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN;
        }
        e.sent += static_cast<std::size_t>(n);
    }
    e.state = Early::awaiting;
    return true;
}

// Opens the connection and sends the request as far as it goes now; false
// when the server turned the connection away.
bool open_early(Early& e) {
    e.sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (e.sock < 0) return false;
    ++early_open;
    e.state = Early::connecting;
    if (connect(e.sock, reinterpret_cast<sockaddr*>(&archive), sizeof archive) == 0) return send_rest(e);
    return errno == EINPROGRESS;
}

// Reads what the first block of the answer says, without taking it.
// False when the connection ended before any answer.
bool classify(Early& e) {
    char head[peek_size + 1];
    ssize_t n;
    do {
        n = recv(e.sock, head, peek_size, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    head[n] = '\0';
    const HeaderInfo h = scan_header(head, static_cast<std::size_t>(n), false);
    if (h.http && h.status_checked &&
        (std::string_view(h.status) == "503" || std::string_view(h.status) == "429")) {
        return false;  // the server limits connections
    }
    if (h.header_ended) {
        const bool short_one = h.http && h.has_length && h.chunked_lines == 0 &&
                               static_cast<std::int64_t>(h.header_len) + h.content_length <= short_answer;
        e.state = short_one ? Early::short_one : Early::long_one;
    } else {
        e.state = static_cast<std::size_t>(n) == peek_size ? Early::long_one : Early::unknown;
    }
    return true;
}

// Looks after one early connection that poll reported; false when the
// server turned it away.
bool service(Early& e) {
    if (e.state == Early::connecting) {
        if (e.sent == 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(e.sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return false;
        }
        return send_rest(e);
    }
    return classify(e);
}

double elapsed_seconds(const timeval& since) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec - since.tv_sec) +
           static_cast<double>(now.tv_usec - since.tv_usec) / 1e6;
}

// The current answer is known to end soon: it has ended, or its announced
// length is close to reached.
// Once known, it stays so for the transfer: a rate that dips must not give
// up and ask again for what was opened on the strength of it. The rate is
// trusted only once enough has arrived to measure it.
bool current_nearly_done() {
    TransferState& x = xfer;
    if (x.ended || x.nearly_done) return true;
    if (!x.header_seen || x.F_chunked != 0 || x.filesize <= 0) return false;
    const std::int64_t left = x.filesize - x.datasize;
    const std::int64_t got = x.datasize - x.resumed_from;
    const double seconds = elapsed_seconds(x.starttime);
    const bool measured = got >= rate_sample_bytes && seconds >= rate_sample_seconds;
    x.nearly_done = left <= short_answer ||
                    (measured && static_cast<double>(left) <= static_cast<double>(got) / seconds *
                                                                  nearly_done_seconds);
    return x.nearly_done;
}

// The current answer is not a short one, whatever is left of it.
bool current_big() {
    const TransferState& x = xfer;
    return x.header_seen &&
           (x.F_chunked != 0 || x.filesize <= 0 || x.filesize - x.resumed_from > short_answer);
}

// Gives up long answers that would wait behind another long one, and opens
// connections as far as the answers before them allow. Where long answers
// are about, one request whose answer is still unknown goes out at a time:
// opening many at once would only have long answers given up and asked for
// again.
void rebalance() {
    const bool nearly_done = current_nearly_done();
    bool long_before = xfer.header_seen && !nearly_done;
    for (Early& e : window) {
        if (e.state != Early::long_one) continue;
        if (long_before) close_early(e);
        else long_before = true;
    }
    if (!nearly_done) return;
    const bool careful = current_big();
    bool unknown_out = false;
    for (Early& e : window) {
        switch (e.state) {
            case Early::short_one:
                break;
            case Early::long_one:
                return;
            case Early::idle:
                // Given up before for a long answer: again, alone.
                if (connections_open() < limit && !open_early(e)) ahead_collapse();
                return;
            default:
                if (careful) return;
                unknown_out = true;
                break;
        }
    }
    while (!exhausted && static_cast<int>(window.size()) < limit && connections_open() < limit &&
           !(careful && unknown_out)) {
        Early& e = window.push_back();
        if (!source(e.up)) {
            window.pop_back();
            exhausted = true;
            break;
        }
        e.sock = -1;
        e.sent = 0;
        e.state = Early::idle;
        if (!open_early(e)) return ahead_collapse();
        unknown_out = true;
    }
}

bool rebalanced = false;  // the last poll_window ended with a rebalance

// Polls the watched early connections and, when extra_fd >= 0, that one too
// for extra_events, for at most timeout_ms (-1: no limit); looks after what
// poll reports. Returns the extra fd's events.
short poll_window(int extra_fd, short extra_events, int timeout_ms) {
    rebalanced = false;
    // Kept for the run: the waits of every block come here.
    static std::vector<pollfd> fds;
    static std::vector<Early*> owners;
    fds.clear();
    owners.clear();
    if (extra_fd >= 0) fds.push_back({extra_fd, extra_events, 0});
    for (Early& e : window) {
        if (!watched(e)) continue;
        fds.push_back({e.sock, static_cast<short>(e.state == Early::connecting ? POLLOUT : POLLIN), 0});
        owners.push_back(&e);
    }
    if (fds.empty()) return 0;
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return 0;
    const std::size_t first = extra_fd >= 0 ? 1 : 0;
    bool changed = false;
    for (std::size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        changed = true;
        if (!service(*owners[i - first])) {
            ahead_collapse();
            break;
        }
    }
    if (changed) rebalance();
    rebalanced = changed;
    return extra_fd >= 0 ? fds[0].revents : 0;
}

}  // namespace

void ahead_start(int connections, const char* host, std::uint16_t port, UpcomingSource src) {
    limit = connections < 1 ? 1 : connections;
    archive = sockaddr_in{};
    archive.sin_family = AF_INET;
    archive.sin_port = htons(port);
    archive.sin_addr = resolve(host);  // looked up already for the index
    window.reserve(static_cast<std::size_t>(limit));
    source = std::move(src);
    exhausted = limit == 1;
}

void ahead_stop() {
    for (Early& e : window) close_early(e);
    window.clear();
    exhausted = true;
    source = nullptr;
}

bool ahead_holds(std::string_view name) {
    for (Early& e : window) {
        if (e.up.name == name) return true;
    }
    return false;
}

int ahead_take(long turn, const PartFile* resume) {
    while (!window.empty() && window.front().up.turn < turn) {
        close_early(window.front());
        window.pop_front();
    }
    if (window.empty() || window.front().up.turn != turn) return -1;
    const Upcoming& up = window.front().up;
    const bool same = resume != nullptr ? up.have == resume->have && up.validator == resume->validator
                                        : up.have == 0;
    if (!same || window.front().state == Early::idle) {
        close_early(window.front());
        window.pop_front();
        return -1;
    }
    // Its request must be out before its answer is read.
    while (!window.empty() && window.front().up.turn == turn &&
           window.front().state == Early::connecting) {
        poll_window(-1, 0, -1);
    }
    if (window.empty() || window.front().up.turn != turn) return -1;  // turned away meanwhile
    const int sock = window.front().sock;
    window.pop_front();
    if (sock < 0) return -1;
    --early_open;  // the transfer's own from now on
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

void ahead_make_room() {
    for (std::size_t i = window.size(); i > 0 && connections_open() >= limit; --i) {
        if (window.at(i - 1).sock >= 0) close_early(window.at(i - 1));
    }
}

void ahead_collapse() {
    ahead_stop();
    limit = 1;
}

void ahead_pump() {
    if (exhausted && window.empty()) return;
    // A poll that looked after something has rebalanced already.
    if (ahead_busy()) {
        poll_window(-1, 0, 0);
        if (rebalanced) return;
    }
    rebalance();
}

bool ahead_busy() {
    for (Early& e : window) {
        if (watched(e)) return true;
    }
    return false;
}

void ahead_wait(int fd) {
    while (ahead_busy()) {
        if (poll_window(fd, POLLIN, -1) != 0) return;
    }
}

}  // namespace fetch
