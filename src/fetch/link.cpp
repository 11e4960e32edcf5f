// An HTTP/2 connection: the session fed from the connection's chain and
// drained into it, and its streams' answers handed to their transfers.

#include "fetch/link.h"

#include "fetch/http/request.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fetch {

namespace {

// What one pump reads at most, so that one busy connection does not keep
// the run's other connections and files waiting.
constexpr int most_reads = 4;
constexpr std::size_t read_size = 16384;
// A stream's buffer keeps this much room between bursts.
constexpr std::size_t keep_room = 16 << 10;
// The session's bytes are taken into the buffer up to this much at a time.
constexpr std::size_t most_out = 64 << 10;

}  // namespace

Link::Link(Conn&& conn, std::string where) : conn_(std::move(conn)), where_(std::move(where)) {
    // Streams' requests and window updates are small writes that must not
    // wait for the acknowledgement of earlier ones.
    const int on = 1;
    setsockopt(conn_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Link::~Link() {
    if (!dead_) {
        // The server is told the run is done with it, as far as the
        // connection takes that now.
        h2_.goodbye();
        flush();
    }
    conn_.close(!dead_);
}

bool Link::start() {
    if (!h2_.start()) return false;
    flush();
    return !dead_;
}

std::int32_t Link::ask(const Origin& origin, const char* path, const PartFile* resume) {
    if (closing()) return -1;
    const std::int32_t id = h2_.ask(origin, path, resume);
    if (id >= 0) flush();
    return id;
}

ssize_t Link::take(std::int32_t id, char* buf, std::size_t n) {
    H2Session::Inbox* in = h2_.inbox(id);
    if (in == nullptr) {
        errno = ECONNRESET;
        return -1;
    }
    const std::size_t left = in->bytes.size() - in->taken;
    if (left > 0) {
        const std::size_t k = std::min(n, left);
        std::memcpy(buf, in->bytes.data() + in->taken, k);
        in->taken += k;
        if (in->taken == in->bytes.size()) {
            // What a burst brought is given back: a run has many streams.
            if (in->bytes.capacity() > keep_room) std::string().swap(in->bytes);
            in->bytes.clear();
            in->taken = 0;
        }
        return static_cast<ssize_t>(k);
    }
    if (in->ended) return 0;
    if (in->reset) {
        errno = in->headed ? ECONNRESET : ENODATA;
        return -1;
    }
    errno = EAGAIN;
    return -1;
}

bool Link::news(std::int32_t id) {
    const H2Session::Inbox* in = h2_.inbox(id);
    return in == nullptr || in->taken < in->bytes.size() || in->ended || in->reset;
}

H2Session::Fault Link::fault(std::int32_t id) const {
    const H2Session::Inbox* in = h2_.inbox(id);
    return in != nullptr && in->reset ? in->fault : H2Session::Fault::none;
}

void Link::drop(std::int32_t id) {
    h2_.drop(id);
    flush();
}

void Link::pump() {
    if (dead_) return;
    char buf[read_size];
    for (int reads = 0; reads < most_reads; ++reads) {
        const ssize_t r = conn_.recv(buf, sizeof buf);
        if (r > 0) {
            if (!h2_.feed(buf, static_cast<std::size_t>(r))) return lost();
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        return lost();
    }
    flush();
}

void Link::flush() {
    while (!dead_) {
        if (out_at_ == out_.size()) {
            out_.clear();
            out_at_ = 0;
        }
        while (out_.size() < most_out) {
            const std::string_view more = h2_.output();
            if (more.empty()) break;
            out_.append(more);
        }
        if (out_at_ == out_.size()) return;
        const ssize_t n = conn_.send(out_.data() + out_at_, out_.size() - out_at_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) lost();
            return;
        }
        out_at_ += static_cast<std::size_t>(n);
    }
}

short Link::events() const {
    const bool writing = out_at_ < out_.size() || h2_.wants_write();
    return conn_.wants(static_cast<short>(POLLIN | (writing ? POLLOUT : 0)));
}

int Link::room(int cap) const {
    if (closing()) return 0;
    return std::max(0, std::min(cap, h2_.server_limit()) - h2_.streams());
}

void Link::lost() {
    dead_ = true;
    h2_.lost();
    conn_.close(false);
}

std::string where_of(const Route& route) {
    std::string where;
    append_authority(where, route.archive, true);
    if (route.proxy.on) {
        where.append(" via ").append(route.proxy.host).append(":").append(std::to_string(route.proxy.port));
    }
    return where;
}

Link* Links::with_room(const std::string& where) const {
    for (const auto& l : all) {
        if (l->where() == where && l->room(stream_cap) > 0) return l.get();
    }
    return nullptr;
}

int Links::streams() const {
    int n = 0;
    for (const auto& l : all) n += l->streams();
    return n;
}

int Links::busy() const {
    int n = 0;
    for (const auto& l : all) n += l->streams() > 0 ? 1 : 0;
    return n;
}

bool Links::any_open(const std::string& where) const {
    return std::any_of(all.begin(), all.end(),
                       [&where](const std::unique_ptr<Link>& l) { return l->where() == where && !l->closing(); });
}

void Links::park(const std::string& where, Conn& conn) {
    if (idle.size() == most_idle) {
        idle.front().second.close(true);
        idle.erase(idle.begin());
    }
    idle.emplace_back(where, std::move(conn));
    conn = Conn{};
}

bool Links::take_idle(const std::string& where, Conn& into) {
    // The newest: the least likely to have been closed by the server since.
    // One with bytes waiting, or closed, would hand the next request another
    // answer's bytes, or none: it goes.
    for (auto it = idle.rbegin(); it != idle.rend();) {
        if (it->first != where) {
            ++it;
            continue;
        }
        const bool quiet = it->second.quiet();
        if (quiet) into = std::move(it->second);
        else it->second.close(false);
        it = std::make_reverse_iterator(idle.erase(std::next(it).base()));
        if (quiet) return true;
    }
    return false;
}

Links& run_links() {
    static Links* links = new Links;
    return *links;
}

void Links::prune() {
    std::erase_if(all, [](const std::unique_ptr<Link>& l) { return l->streams() == 0 && l->closing(); });
}

}  // namespace fetch
