#include "fetch/turns.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "fetch/die.h"
#include "fetch/resolve.h"

namespace fetch {

namespace {

// The shortest times the archive has taken to take a connection and to
// begin an answer, -1 while none was seen: properties of the path, so they
// hold for the whole process.
std::int64_t quickest_take = -1;
std::int64_t quickest_answer = -1;

// A connection not taken, or a request not answered, within a few such
// times, and never sooner than this, shows that the server takes no more
// for now: it serves others first, and once its listen queue is full the
// kernel drops a connection's SYN until a retry a second later.
constexpr std::int64_t least_patience = 10'000'000;  // ns

std::int64_t patience(std::int64_t quickest) { return std::max(4 * quickest, least_patience); }

// Connections opened before any answer has shown how many the server
// takes. Even 4 at once, beside a long answer, overflow the listen queue
// of 5 of a server that takes one at a time, and a connection whose last
// handshake packet the full queue dropped waits a second.
constexpr int first_connections = 2;

}  // namespace

Turns::Turns(int connections, const char* host, std::uint16_t port)
    : slots_(most), limit_(std::clamp(connections, 1, most_connections)),
      allowed_(std::min(limit_, first_connections)) {
    archive_.addr.sin_family = AF_INET;
    archive_.addr.sin_port = htons(port);
    archive_.addr.sin_addr = resolve(host);
    archive_.host = host;
    archive_.port = port;
}

Transfer& Turns::add() {
    Transfer& t = slots_[(head_ + count_) % most];
    ++count_;
    recycle(t);
    return t;
}

void Turns::drop_first() {
    release(at(0));
    head_ = (head_ + 1) % most;
    --count_;
}

// A transfer without a connection gives its block back for the next one.
void Turns::release(Transfer& t) {
    if (t.wire && !under_way(t)) spare_.push_back(std::move(t.wire));
}

int Turns::count_open() {
    int n = 0;
    for (std::size_t i = 0; i < count_; ++i) n += under_way(at(i)) ? 1 : 0;
    return n;
}

bool Turns::may_open() const { return open_ < std::min(limit_, allowed_); }

void Turns::start(Transfer& t) {
    if (!t.wire && !spare_.empty()) {
        t.wire = std::move(spare_.back());
        spare_.pop_back();
    }
    begin(t, archive_, open_ == 0);
    release(t);
    if (under_way(t)) ++open_;
    if (t.taken) note_taken(t);
    if (t.stage == Transfer::failed && t.turned_away) collapse();
}

// The server turned a connection away: it limits connections. The run goes
// on one at a time. Connections open now go on to their answers (or are
// turned away too): closing one the server holds in its queue would only
// keep it busy with a connection that asks nothing.
void Turns::collapse() { limit_ = 1; }

void Turns::note_taken(const Transfer& t) {
    const std::int64_t took = now_ns() - t.began_ns;
    if (quickest_take < 0 || took < quickest_take) quickest_take = took;
}

// Connections are added as fast as the server answers them: each answer
// allows one more, up to the limit.
void Turns::note_answered(const Transfer& t) {
    const std::int64_t took = now_ns() - t.asked_ns;
    if (quickest_answer < 0 || took < quickest_answer) quickest_answer = took;
    if (growing_ && allowed_ < limit_) ++allowed_;
}

void Turns::start_waiting(const std::function<bool()>& more) {
    std::size_t from = 1;
    while (may_open()) {
        while (from < count_ && !(at(from).fetch && at(from).stage == Transfer::waiting)) ++from;
        if (from < count_) {
            start(at(from));
            continue;
        }
        if (full() || !more || !more()) return;
    }
}

// Connections the server has not taken in time: no more are opened, and
// those of later turns wait to be made again. The current turn's is made
// again at once while connections of later turns stand before it in the
// server's queue.
void Turns::look_after_late(std::int64_t now) {
    // A request the server leaves unanswered: it is busy with others, so no
    // more are opened; the connection keeps its place in the server's queue.
    if (growing_ && quickest_answer >= 0) {
        for (std::size_t i = 0; i < count_; ++i) {
            const Transfer& t = at(i);
            if (t.stage != Transfer::header || t.answered || now - t.asked_ns < patience(quickest_answer)) continue;
            growing_ = false;
            allowed_ = std::max(1, open_);
            break;
        }
    }
    if (quickest_take < 0) return;
    for (std::size_t i = 0; i < count_; ++i) {
        Transfer& t = at(i);
        if (t.stage != Transfer::connecting || now - t.began_ns < patience(quickest_take)) continue;
        // Taken since the poll: a busy machine, not a full queue.
        if (connected_now(t)) {
            advance(t);
            release(t);
            continue;
        }
        if (i == 0 && open_ <= 1) continue;
        if (growing_) {
            growing_ = false;
            int taken = 0;
            for (std::size_t j = 0; j < count_; ++j) taken += under_way(at(j)) && at(j).taken ? 1 : 0;
            allowed_ = std::max(1, taken);
        }
        give_back(t);
        release(t);
        --open_;
        if (i == 0) start(t);
    }
}

void Turns::wait_once() {
    // Kept for the run: every wait comes here.
    static std::vector<pollfd> fds;
    static std::vector<Transfer*> owners;
    fds.clear();
    owners.clear();
    std::int64_t deadline = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < count_; ++i) {
        Transfer& t = at(i);
        if (!under_way(t)) continue;
        fds.push_back({socket_of(t), events_of(t), 0});
        owners.push_back(&t);
        if (t.stage == Transfer::connecting && quickest_take >= 0) {
            deadline = std::min(deadline, t.began_ns + patience(quickest_take));
        }
        if (t.stage == Transfer::header && !t.answered && growing_ && quickest_answer >= 0) {
            deadline = std::min(deadline, t.asked_ns + patience(quickest_answer));
        }
    }
    open_ = static_cast<int>(fds.size());
    if (fds.empty()) return;
    int timeout = -1;
    if (deadline != std::numeric_limits<std::int64_t>::max()) {
        const std::int64_t left = deadline - now_ns();
        timeout = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 1000));
    }
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) die_perror("poll failed", exit_network);
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Transfer& t = *owners[i];
        const bool was_taken = t.taken;
        const bool was_answered = t.answered;
        if (!under_way(t)) continue;  // given back meanwhile
        advance(t);
        release(t);
        if (!was_taken && t.taken) note_taken(t);
        if (!was_answered && t.answered) note_answered(t);
        if (t.stage == Transfer::failed && t.turned_away) collapse();
    }
    open_ = count_open();
    look_after_late(now_ns());
}

int Turns::finish_first(const std::function<bool()>& more) {
    Transfer& first = at(0);
    first.at_turn = true;
    first.log.go_live();
    if (!first.fetch) return 0;
    for (;;) {
        if (first.stage == Transfer::done) {
            settle(first);
            return first.result;
        }
        if (first.stage == Transfer::waiting || first.stage == Transfer::failed) {
            // Within the limit, even where the server's answers have not
            // yet shown it takes that many; once it has turned a
            // connection away, the current turn's goes alone.
            open_ = count_open();
            if (open_ < limit_ || open_ == 0) {
                start(first);
                continue;
            }
        }
        start_waiting(more);
        wait_once();
    }
}

}  // namespace fetch
