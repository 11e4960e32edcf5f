#include "fetch/transfer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fetch/chunked.h"
#include "fetch/die.h"
#include "fetch/http_header.h"
#include "fetch/progress.h"
#include "fetch/shown.h"
#include "fetch/transfer_state.h"
#include "fetch/validator.h"
#include "fetch/xio.h"

namespace fetch {

namespace {

constexpr std::size_t block_size = 16384;     // the status line and header must fit in one block
constexpr std::size_t splice_step = 1 << 20;  // most a plain body moves per step after that

}  // namespace

/// What a transfer holds only while its connection is open: one block of
/// the answer and the decoder's state.
struct Wire {
    const Archive* archive = nullptr;
    TransferState st;
    std::string request;
    std::size_t sent = 0;       // bytes of the request sent
    std::size_t got = 0;        // bytes of the block read so far
    int read_errno = 0;         // why the last read failed
    enum Mode { blocks, splicing, copying } mode = blocks;
    bool resuming = false;      // the request asks for the rest of the part file
    bool carries_kept = false;  // the part file may carry a kept value
    bool appending = false;     // the answer is the rest of the part file
    bool touched = false;       // the part file was cut or written, or its value changed
    bool announced_chunked = false;
    bool validator_dropped = false;
    std::int64_t splice_start = 0;  // datasize when splicing began
    char block[block_size + 1];     // one block of the answer and a NUL after it
};

void WireDelete::operator()(Wire* w) const { delete w; }

Transfer::Transfer() = default;
Transfer::~Transfer() {
    if (wire) {
        if (wire->st.sock >= 0) close(wire->st.sock);
        if (wire->st.outfd >= 0) close(wire->st.outfd);
    }
}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

bool transient(int err) { return err == EINTR || err == EAGAIN; }

bool status_is(const HeaderInfo& h, std::string_view code) {
    return h.http && h.status_checked && std::string_view(h.status) == code;
}

// A failure counts as the run's own only at the transfer's turn, on a
// connection opened then, alone: that is where a transfer of its own would
// have met it. A transfer made again at its turn has no further chance.
bool final(const Transfer& t) { return t.at_turn && (!t.early || t.retried); }

void close_wire(Transfer& t) {
    Wire& w = *t.wire;
    if (w.st.sock >= 0) close(w.st.sock);
    w.st.sock = -1;
    if (w.st.outfd >= 0) close(w.st.outfd);
    w.st.outfd = -1;
}

// Before its turn: the part file goes back to its state before the answer
// (the bytes it held when resuming, or nothing), the answer's messages are
// dropped, and the transfer waits to be made again on a fresh connection.
void fall_back(Transfer& t, bool turned_away, std::size_t mark) {
    Wire& w = *t.wire;
    if (w.st.outfd >= 0 && w.touched) {
        const std::int64_t keep = w.appending ? t.job.part.have : 0;
        if (!w.appending) {
            drop_kept(w.st.outfd);
            t.job.part = PartFile{};
        }
        if (ftruncate(w.st.outfd, keep) != 0) {
            drop_kept(w.st.outfd);
            t.job.part = PartFile{};
        }
    }
    close_wire(t);
    t.log.cut(mark);
    t.turned_away = turned_away;
    t.stage = Transfer::failed;
}

// Reads into the block until it is full or the answer has ended. Returns 1
// when the block is complete (`ended` says whether the answer ended), 0
// when the rest must be waited for, -1 on a read failure (what was read of
// the block is lost).
int fill_block(Wire& w, bool& ended) {
    ended = false;
    while (w.got < block_size) {
        const ssize_t r = read(w.st.sock, w.block + w.got, block_size - w.got);
        if (r > 0) {
            w.got += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) {
            ended = true;
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        w.read_errno = errno;
        w.got = 0;
        return -1;
    }
    return 1;
}

void write_failed(Transfer& t, std::size_t mark) {
    if (!final(t)) return fall_back(t, false, mark);
    t.log.perror("file write error");
    die(exit_local_file);
}

// Writes plain body bytes; false when the write failed (and the transfer
// with it).
bool write_plain(Transfer& t, const char* data, std::size_t n) {
    Wire& w = *t.wire;
    w.touched = true;
    if (xwrite(w.st.outfd, data, n) < 0) return false;
    w.st.datasize += static_cast<std::int64_t>(n);
    return true;
}

void tick(Transfer& t) {
    if (t.log.live()) progress_tick(t.wire->st, t.job.currentfile);
}

// Moves `left` bytes from the pipe into the file; copies them through user
// space when the file refuses splice. False when the file cannot be written.
bool drain_pipe(Transfer& t, int from, std::size_t left) {
    Wire& w = *t.wire;
    while (left > 0) {
        ssize_t moved = splice(from, nullptr, w.st.outfd, nullptr, left, SPLICE_F_MOVE);
        if (moved < 0 && errno == EINVAL) {
            char* buf = w.block;
            moved = read(from, buf, std::min(left, block_size));
            if (moved > 0 && xwrite(w.st.outfd, buf, static_cast<std::size_t>(moved)) < 0) moved = -1;
        }
        if (moved < 0) {
            if (transient(errno)) continue;
            return false;
        }
        left -= static_cast<std::size_t>(moved);
    }
    return true;
}

// The pipe that plain bodies pass through on their way from a socket to a
// file, so that their bytes never pass through user space: copying them
// twice would halve the speed on big files. One serves every transfer: it
// is emptied after every step.
int* body_pipe() {
    static int pipefd[2] = {-1, -1};
    if (pipefd[0] < 0 && pipe2(pipefd, O_CLOEXEC) == 0) {
        (void)fcntl(pipefd[1], F_SETPIPE_SZ, static_cast<int>(splice_step));
    }
    return pipefd;
}

void finish(Transfer& t, ssize_t n, std::size_t mark);

// After the bytes of one block are written: the answer has ended, or goes
// on in the mode its coding allows.
void after_block(Transfer& t, bool more, std::size_t mark) {
    Wire& w = *t.wire;
    if (!more) return finish(t, 0, mark);
    if (w.st.F_chunked == 0) {
        w.mode = body_pipe()[0] >= 0 ? Wire::splicing : Wire::copying;
        w.splice_start = w.st.datasize;
    } else {
        w.mode = Wire::blocks;
    }
    t.stage = Transfer::body;
}

// Writes the body bytes of one block: decoded when chunked. False when a
// write failed (the transfer has been dealt with).
bool take_block(Transfer& t, const char* body, std::size_t n, std::size_t mark) {
    Wire& w = *t.wire;
    if (n > 0) {
        if (w.st.F_chunked != 0) {
            bool failed = false;
            const Sink to_file = [&t, &w, &failed](const char* data, std::size_t len) {
                // Bytes of a broken chunked body are no longer the server's file.
                if (t.job.has_part && w.st.F_chunked == 0 && !w.validator_dropped) {
                    drop_kept(w.st.outfd);
                    w.validator_dropped = true;
                }
                w.touched = true;
                if (!failed && xwrite(w.st.outfd, data, len) < 0) failed = true;
            };
            const ChunkResult r = decode_block(w.st, body, n, to_file);
            if (failed) {
                write_failed(t, mark);
                return false;
            }
            if (r == ChunkResult::framing_error) t.log.err("body not chunked as claimed\n");
        } else if (!write_plain(t, body, n)) {
            write_failed(t, mark);
            return false;
        }
    }
    tick(t);
    return true;
}

// How a resumed answer fits the part file.
enum class Fit { append, whole, restart, overwrite };

Fit judge_resume(const HeaderInfo& h, const PartFile& part) {
    const ContentRange& r = h.range;
    // The length kept with the part file, where one was: a file of another
    // length is another file, whatever its date says.
    const bool same_length = part.complete < 0 || r.complete == part.complete;
    if (status_is(h, "206") && r.kind == ContentRange::bytes && r.first == part.have && same_length) {
        return Fit::append;
    }
    if (status_is(h, "416") && r.kind == ContentRange::unsatisfied && r.complete == part.have &&
        same_length) {
        return Fit::whole;
    }
    // A range that does not fit the bytes held: start over.
    if (status_is(h, "206") || status_is(h, "416")) return Fit::restart;
    // The server sent the whole file (or an error): the part goes.
    return Fit::overwrite;
}

// What is kept with a part file that an answer begins afresh, or nothing.
// A file whole in its first block is never left cut short, so it needs
// none, and is published with nothing to remove.
Kept kept_for_answer(const HeaderInfo& h, int result, bool more) {
    return result == 0 && h.header_ended && more ? kept_for(h) : Kept{};
}

void local_file_failed(Transfer& t, std::size_t mark) {
    if (!final(t)) return fall_back(t, false, mark);
    t.log.perror_shown(t.job.localname.c_str());
    die(exit_local_file);
}

void on_header(Transfer& t, std::size_t n, bool ended, std::size_t mark);

void connected(Transfer& t);

}  // namespace

void begin(Transfer& t, const Archive& to, bool alone) {
    // Not value-initialised: clearing its block would cost more than the
    // rest of a small file's transfer.
    if (!t.wire) t.wire.reset(new Wire);
    Wire& w = *t.wire;
    w.archive = &to;
    reset_transfer(w.st);
    w.sent = w.got = 0;
    w.mode = Wire::blocks;
    w.appending = w.touched = w.announced_chunked = w.validator_dropped = false;
    w.resuming = t.job.has_part && resumable(t.job.part);
    w.carries_kept = w.resuming;
    if (t.stage == Transfer::failed) t.retried = t.at_turn;
    t.early = !t.at_turn || !alone;
    t.turned_away = t.taken = t.answered = t.drop_kept_at_turn = false;
    t.result = 0;
    t.began_ns = now_ns();

    w.st.sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (w.st.sock < 0) {
        if (!final(t)) return fall_back(t, false, t.log.mark());
        t.log.perror("socket failed");
        die(exit_network);
    }
    if (settings.F_verbose >= 2 && !t.said_connecting) t.log.err("Connecting...");
    t.said_connecting = true;
    t.stage = Transfer::connecting;
    if (connect(w.st.sock, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr) == 0) return connected(t);
    if (errno == EINPROGRESS || errno == EINTR) return;
    if (!final(t)) return fall_back(t, true, t.log.mark());
    t.log.perror("connect failed");
    die(exit_network);
}

int socket_of(const Transfer& t) { return t.wire ? t.wire->st.sock : -1; }

short events_of(const Transfer& t) {
    return t.stage == Transfer::connecting || t.stage == Transfer::sending ? POLLOUT : POLLIN;
}

void recycle(Transfer& t) {
    // Cleared, not replaced: the strings keep their room.
    t.job.path.clear();
    t.job.localname.clear();
    t.job.has_part = false;
    t.job.part.have = 0;
    t.job.part.validator.clear();
    t.job.part.complete = -1;
    t.job.currentfile = t.job.tag = 0;
    t.log.reset();
    t.fetch = true;
    t.stage = Transfer::waiting;
    t.at_turn = t.early = t.retried = t.turned_away = false;
    t.said_connecting = t.said_waiting = t.taken = t.answered = t.drop_kept_at_turn = false;
    t.result = 0;
    t.began_ns = t.asked_ns = 0;
    t.answer_mark = 0;
}

void settle(Transfer& t) {
    if (t.drop_kept_at_turn) drop_kept(t.job.localname.c_str());
    t.drop_kept_at_turn = false;
}

bool connected_now(const Transfer& t) {
    pollfd p{socket_of(t), POLLOUT, 0};
    return poll(&p, 1, 0) > 0;
}

void give_back(Transfer& t) {
    close_wire(t);
    t.stage = Transfer::waiting;
}

namespace {

void send_request(Transfer& t) {
    Wire& w = *t.wire;
    while (w.sent < w.request.size()) {
        const ssize_t n = send(w.st.sock, w.request.data() + w.sent, w.request.size() - w.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            // A request that cannot be sent in full is not fatal: the
            // server may still have answered.
            break;
        }
        w.sent += static_cast<std::size_t>(n);
    }
    t.stage = Transfer::header;
    t.asked_ns = now_ns();
}

void connected(Transfer& t) {
    Wire& w = *t.wire;
    t.taken = true;
    if (settings.F_verbose >= 2 && !t.said_waiting) t.log.err("\rWaiting...   ");
    t.said_waiting = true;
    t.answer_mark = t.log.mark();
    compose_request(w.request, t.job.path.c_str(), w.archive->host.c_str(), w.archive->port,
                    w.resuming ? &t.job.part : nullptr);

    // Truncating in open() rather than afterwards: ext4 writes a file that
    // was truncated by ftruncate out to disk when it is closed, which costs
    // a disk write per file and halves the speed. A file being resumed keeps
    // its bytes until the answer shows whether they stay.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (w.resuming ? 0 : O_TRUNC);
    t.stage = Transfer::sending;
    send_request(t);
    w.st.outfd = open(t.job.localname.c_str(), flags, 0666);
    w.touched = !w.resuming;
    if (w.st.outfd < 0) return local_file_failed(t, t.log.mark());
    progress_start(w.st);
}

void on_header(Transfer& t, std::size_t got, bool ended, std::size_t mark) {
    Wire& w = *t.wire;
    ssize_t n = static_cast<ssize_t>(got);
    w.block[n] = '\0';
    // A block stops short of full only when the server has closed.
    const char* body = w.block;
    const HeaderInfo h = scan_header(w.block, got);
    if (t.early && (status_is(h, "503") || status_is(h, "429"))) return fall_back(t, true, mark);

    bool whole = false;  // the part file already holds the whole file
    if (w.resuming) {
        switch (judge_resume(h, t.job.part)) {
            case Fit::append:
                w.appending = true;
                break;
            case Fit::whole:
                whole = true;
                break;
            case Fit::restart: {
                // Asked again at once with the plain request.
                close_wire(t);
                PartFile afresh;
                afresh.validator = t.job.part.validator;
                t.job.part = afresh;
                t.said_connecting = t.said_waiting = false;
                t.stage = Transfer::waiting;
                return;
            }
            case Fit::overwrite:
                w.touched = true;
                if (ftruncate(w.st.outfd, 0) < 0) return local_file_failed(t, mark);
                break;
        }
    }

    if (!h.http) {
        t.log.err("No header.\n");
    } else {
        if (h.status_checked && !h.status_ok && !w.appending && !whole) {
            t.result = exit_not_ok;
            if (settings.F_verbose >= 1) t.log.errf("Header return val \"%s\"\n", shown(h.status).c_str());
        }
        if (h.has_length) w.st.filesize = h.content_length;
        for (int i = 0; i < h.chunked_lines; ++i) {
            w.st.F_chunked = 1;
            if (settings.F_verbose >= 1) t.log.err("server is using TE: chunked\n");
        }
        n -= static_cast<ssize_t>(h.header_len);
        body += h.header_len;
    }
    w.announced_chunked = w.st.F_chunked != 0;

    const PartFile& part = t.job.part;
    if (w.appending || whole) {
        // Counts, progress and the length check are of the whole file.
        w.st.datasize = w.st.resumed_from = part.have;
        if (whole) w.st.filesize = part.have;
        else if (h.range.complete >= 0) w.st.filesize = h.range.complete;
        else w.st.filesize = h.has_length ? part.have + h.content_length : 0;
        if (lseek(w.st.outfd, part.have, SEEK_SET) < 0) return local_file_failed(t, mark);
    } else if (t.job.has_part) {
        // Before any byte is written: a value goes with these bytes only
        // while they are the start of the server's file as it is now.
        w.touched = true;
        const Kept kept = kept_for_answer(h, t.result, !ended);
        if (!kept.validator.empty()) keep(w.st.outfd, kept);
        else if (!part.validator.empty()) drop_kept(w.st.outfd);
        w.carries_kept = !kept.validator.empty();
    }
    w.got = 0;
    if (whole) {
        tick(t);
        return finish(t, 0, mark);
    }
    if (!take_block(t, body, n > 0 ? static_cast<std::size_t>(n) : 0, mark)) return;
    after_block(t, !ended, mark);
}

// Moves what has arrived of a plain body into the file through the pipe.
void splice_some(Transfer& t, std::size_t mark) {
    Wire& w = *t.wire;
    const int* pipefd = body_pipe();
    // A few steps at a time, so that a fast answer does not keep the
    // others' servers waiting.
    for (int steps = 0; steps < 4; ++steps) {
        const ssize_t in = splice(w.st.sock, nullptr, pipefd[1], nullptr, splice_step,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (in == 0) return finish(t, 0, mark);
        if (in < 0) {
            if (errno == EAGAIN) return;
            if (errno == EINTR) continue;
            // The pipe is empty here, so the plain copy can take over.
            if (errno == EINVAL) {
                w.mode = Wire::copying;
                return;
            }
            // A failed read loses the block it was filling, as a block-wise
            // copy would: keep only the whole blocks.
            const int err = errno;
            const auto whole_block = static_cast<std::int64_t>(block_size);
            const std::int64_t whole =
                w.splice_start + (w.st.datasize - w.splice_start) / whole_block * whole_block;
            if (ftruncate(w.st.outfd, whole) == 0) w.st.datasize = whole;
            w.read_errno = err;
            return finish(t, -1, mark);
        }
        w.touched = t.answered = true;
        if (!drain_pipe(t, pipefd[0], static_cast<std::size_t>(in))) return write_failed(t, mark);
        w.st.datasize += in;
        tick(t);
    }
}

void finish(Transfer& t, ssize_t n, std::size_t mark) {
    Wire& w = *t.wire;
    TransferState& st = w.st;
    progress_finish(st, t.job.currentfile, t.log);
    const bool cut_short =
        t.result == 0 && !w.announced_chunked && st.filesize > 0 && st.datasize < st.filesize;
    if (!final(t) && (n < 0 || chunked_incomplete(st) || cut_short)) return fall_back(t, false, mark);
    if (n < 0) {
        errno = w.read_errno;
        t.log.perror("network read error");
        die(exit_network);
    }
    if (chunked_incomplete(st)) {
        t.log.err("incomplete body: chunked data ended early\n");
        die(exit_network);
    }
    if (cut_short) {
        t.log.errf("incomplete body: %lld of %lld bytes\n", static_cast<long long>(st.datasize),
                   static_cast<long long>(st.filesize));
        die(exit_network);
    }

    // A whole file is published as it is: it carries nothing of the tool's.
    // One that ended before its turn keeps its value until then, so that a
    // run that dies meanwhile leaves it to be resumed.
    if (t.result == 0 && w.carries_kept) {
        if (t.at_turn) drop_kept(st.outfd);
        else t.drop_kept_at_turn = true;
    }
    if (settings.F_progress > 0 || settings.F_verbose >= 1) t.log.err("\n");
    // A failed close can mean the data never reached the disk: such a part
    // file must not be continued.
    const int fd = st.outfd;
    st.outfd = -1;
    if (close(fd) < 0) {
        if (t.job.has_part) drop_kept(t.job.localname.c_str());
        if (!final(t)) {
            t.job.part = PartFile{};
            return fall_back(t, false, mark);
        }
        t.log.perror("file write error");
        die(exit_local_file);
    }
    shutdown(st.sock, SHUT_RDWR);
    close(st.sock);
    st.sock = -1;
    t.stage = Transfer::done;
}

}  // namespace

void advance(Transfer& t) {
    Wire& w = *t.wire;
    switch (t.stage) {
        case Transfer::connecting: {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(w.st.sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err == EINPROGRESS || err == EALREADY) return;
            if (err != 0) {
                if (!final(t)) return fall_back(t, true, t.log.mark());
                errno = err;
                t.log.perror("connect failed");
                die(exit_network);
            }
            return connected(t);
        }
        case Transfer::sending:
            return send_request(t);
        default:
            break;
    }
    // The answer: what the log holds up to here stays if it is made again.
    const std::size_t mark = t.answer_mark;
    for (int blocks = 0; blocks < 64 && (t.stage == Transfer::header || t.stage == Transfer::body);
         ++blocks) {
        if (t.stage == Transfer::body && w.mode == Wire::splicing) {
            splice_some(t, mark);
            if (t.stage == Transfer::body && w.mode == Wire::splicing) return;
            continue;
        }
        bool ended = false;
        const std::size_t before = w.got;
        const int r = fill_block(w, ended);
        if (w.got > before || ended) t.answered = true;
        if (r == 0) return;
        if (t.stage == Transfer::header) {
            if (r < 0 || (ended && w.got == 0)) {
                // Closed or reset before any answer: a server that limits
                // connections turns one away so.
                if (!final(t)) return fall_back(t, true, mark);
                if (r >= 0) errno = ENODATA;  // a close is no failed call: say what happened
                else errno = w.read_errno;
                t.log.perror("network read error");
                die(exit_network);
            }
            on_header(t, w.got, ended, mark);
            continue;
        }
        if (r < 0) return finish(t, -1, mark);
        const std::size_t n = w.got;
        w.got = 0;
        if (n == 0) return finish(t, 0, mark);
        w.block[n] = '\0';
        if (w.mode == Wire::copying) {
            if (!write_plain(t, w.block, n)) return write_failed(t, mark);
            tick(t);
            if (ended) return finish(t, 0, mark);
            continue;
        }
        if (!take_block(t, w.block, n, mark)) return;
        after_block(t, !ended, mark);
    }
}

}  // namespace fetch
