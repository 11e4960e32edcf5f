#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fetch/chunked.h"
#include "fetch/decimal.h"
#include "fetch/die.h"
#include "fetch/fetch.h"
#include "fetch/http_header.h"
#include "fetch/ahead.h"
#include "fetch/progress.h"
#include "fetch/resolve.h"
#include "fetch/shown.h"
#include "fetch/validator.h"
#include "fetch/xio.h"
#include "plumfetch/run_state.h"

namespace fetch {

using plumfetch::run;

namespace {

constexpr std::size_t block_size = 16384;       // the status line and header must fit in one block
constexpr std::size_t splice_step = 1 << 20;    // most a plain body moves per step after that

char block[block_size + 1];  // one block of the response and a NUL after it
bool again = false;          // the transfer is made again after an early connection failed

// The address found by the last lookup: every transfer of a run goes to the
// same host, and a lookup per file would cost a resolver round trip each.
std::string cached_host;
in_addr cached_addr{};

// Reads one decimal number as a "%d" scan does: white space, a sign, and at
// least one digit. Advances `p` past it.
bool scan_int(const char*& p, std::int32_t& value) {
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    const char* digits = q;
    if (*digits == '+' || *digits == '-') ++digits;
    if (*digits < '0' || *digits > '9') return false;
    const char* end = digits;
    while (*end >= '0' && *end <= '9') ++end;
    value = read_decimal32(std::string_view(q, static_cast<std::size_t>(end - q)));
    p = end;
    return true;
}

// A host that begins with four dot-separated numbers is an address; the
// numbers are combined without a range check, modulo 2^32.
bool dotted_quad(const char* host, in_addr& addr) {
    const char* p = host;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        std::int32_t part = 0;
        if (!scan_int(p, part)) return false;
        if (i < 3 && *p++ != '.') return false;
        value = (value << 8) + static_cast<std::uint32_t>(part);
    }
    addr.s_addr = htonl(value);
    return true;
}

[[noreturn]] void fail_message(const char* message, int status) {
    std::fputs(message, stderr);
    die(status);
}

}  // namespace

void compose_request(std::string& req, const char* path, const char* host, std::uint16_t port,
                     const PartFile* resume) {
    req.clear();
    // One allocation at most: the fixed lines take about 130 bytes.
    req.reserve(160 + std::strlen(path) + std::strlen(host) +
                (resume != nullptr ? 48 + resume->validator.size() : 0));
    req.append("GET ").append(path).append(" HTTP/1.1\r\n");
    req.append("Accept-Encoding: identity\r\n");
    req.append("Connection: close\r\n");
    req.append("Host: ").append(host);
    if (port != 80) req.append(":").append(std::to_string(port));
    req.append("\r\n");
    req.append("User-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\n");
    if (resume != nullptr) {
        req.append("Range: bytes=").append(std::to_string(resume->have)).append("-\r\n");
        req.append("If-Range: ").append(resume->validator).append("\r\n");
    }
    req.append("\r\n");
}

in_addr resolve(const char* host) {
    if (cached_host == host) return cached_addr;
    in_addr addr{};
    if (dotted_quad(host, addr)) {
        cached_host = host;
        cached_addr = addr;
        return addr;
    }
    if (run.F_verbose >= 2) std::fputs("Resolving hostname...", stderr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        std::fprintf(stderr, "I can't locate host \"%s\".\n", host);
        die(exit_network);
    }
    addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    cached_host = host;
    cached_addr = addr;
    if (run.F_verbose >= 2) std::fputs("\r                      \r", stderr);
    return addr;
}

namespace {

// xread that looks after the connections opened ahead while it waits.
// Bytes already there are taken without a wait: an answer of a connection
// opened ahead has mostly arrived by its turn.
ssize_t read_block(int fd, char* buf, std::size_t n) {
    if (!ahead_busy()) return xread(fd, buf, n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ahead_wait(fd);
            r = read(fd, buf + got, n - got);
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

void write_plain(const char* data, std::size_t n) {
    if (xwrite(xfer.outfd, data, n) < 0) die_perror("file write error", exit_local_file);
    xfer.datasize += static_cast<std::int64_t>(n);
}

// Reads the rest of a plain body block by block and writes it to the file.
// Returns 0 at the end of the response, -1 on a read failure.
ssize_t copy_body() {
    for (;;) {
        const ssize_t n = read_block(xfer.sock, block, block_size);
        if (n <= 0) return n;
        write_plain(block, static_cast<std::size_t>(n));
        progress_tick(xfer);
        ahead_pump();
    }
}

bool transient(int err) { return err == EINTR || err == EAGAIN; }

// Moves `left` bytes from the pipe into the file; copies them through user
// space when the file refuses splice.
void drain_pipe(int from, std::size_t left) {
    while (left > 0) {
        ssize_t moved = splice(from, nullptr, xfer.outfd, nullptr, left, SPLICE_F_MOVE);
        if (moved < 0 && errno == EINVAL) {
            moved = read(from, block, std::min(left, block_size));
            if (moved > 0 && xwrite(xfer.outfd, block, static_cast<std::size_t>(moved)) < 0) {
                moved = -1;
            }
        }
        if (moved < 0) {
            if (transient(errno)) continue;
            die_perror("file write error", exit_local_file);
        }
        left -= static_cast<std::size_t>(moved);
    }
}

// Moves the rest of a plain body from the socket into the file through a
// pipe, so that its bytes never pass through user space: copying them twice
// would halve the speed on big files. Falls back to copy_body where the
// kernel refuses. Returns 0 at the end of the response, -1 on a read failure.
ssize_t splice_body() {
    static int pipefd[2] = {-1, -1};  // kept for the whole run; empty between transfers
    if (pipefd[0] < 0) {
        if (pipe2(pipefd, O_CLOEXEC) < 0) return copy_body();
        (void)fcntl(pipefd[1], F_SETPIPE_SZ, static_cast<int>(splice_step));
    }
    const std::int64_t start = xfer.datasize;  // the response read so far fills whole blocks
    for (;;) {
        ahead_wait(xfer.sock);
        const ssize_t in = splice(xfer.sock, nullptr, pipefd[1], nullptr, splice_step, SPLICE_F_MOVE);
        if (in == 0) return 0;
        if (in < 0) {
            if (transient(errno)) continue;
            // The pipe is empty here, so the plain copy can take over.
            if (errno == EINVAL) return copy_body();
            // A failed read loses the block it was filling, as a block-wise
            // copy would: keep only the whole blocks.
            const int err = errno;
            const auto whole_block = static_cast<std::int64_t>(block_size);
            const std::int64_t whole = start + (xfer.datasize - start) / whole_block * whole_block;
            if (ftruncate(xfer.outfd, whole) == 0) xfer.datasize = whole;
            errno = err;
            return -1;
        }
        drain_pipe(pipefd[0], static_cast<std::size_t>(in));
        xfer.datasize += in;
        progress_tick(xfer);
        ahead_pump();
    }
}

bool status_is(const HeaderInfo& h, std::string_view code) {
    return h.http && h.status_checked && std::string_view(h.status) == code;
}

// Ends a transfer whose answer is of no use, without a word.
void abandon() {
    close(xfer.outfd);
    xfer.outfd = -1;
    close(xfer.sock);
    xfer.sock = -1;
}

}  // namespace

int download(const char* path, const char* host, std::uint16_t port, const char* localname,
             const PartFile* part) {
    reset_transfer(xfer);
    int result = 0;
    const bool resuming = part != nullptr && resumable(*part);

    // A connection opened ahead of this turn, with this very request sent.
    const int early =
        part != nullptr && part->turn >= 0 ? ahead_take(part->turn, resuming ? part : nullptr) : -1;
    if (early >= 0) {
        xfer.sock = early;
        if (run.F_verbose >= 2) std::fputs("Connecting...\rWaiting...   ", stderr);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr = resolve(host);
        ahead_make_room();

        xfer.sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (xfer.sock < 0) die_perror("socket failed", exit_network);
        // A transfer made again for an early connection said this already.
        const bool stages = run.F_verbose >= 2 && !again;
        if (stages) std::fputs("Connecting...", stderr);
        if (connect(xfer.sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
            die_perror("connect failed", exit_network);
        }
        if (stages) std::fputs("\rWaiting...   ", stderr);

        // A request that cannot be sent in full is not fatal: the server may
        // still have answered. The text is kept for the run, so that no
        // transfer allocates once the first has.
        static std::string request;
        compose_request(request, path, host, port, resuming ? part : nullptr);
        (void)xwrite(xfer.sock, request.data(), request.size());
    }

    // Truncating in open() rather than afterwards: ext4 writes a file that
    // was truncated by ftruncate out to disk when it is closed, which costs
    // a disk write per file and halves the speed. A file being resumed keeps
    // its bytes until the answer shows whether they stay.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resuming ? 0 : O_TRUNC);
    xfer.outfd = open(localname, flags, 0666);
    if (xfer.outfd < 0) {
        perror_shown(localname);
        die(exit_local_file);
    }

    progress_start(xfer);

    bool appending = false;  // the answer is the rest of the part file
    // A server that limits connections may turn an early one away: refuse
    // it, reset or close it, or answer 503 or 429. The transfer is then made
    // again at once on a fresh connection, and only that one counts.
    const auto again_fresh = [&](bool wrote) {
        ahead_collapse();
        close(xfer.sock);
        PartFile fresh = *part;
        fresh.turn = -1;
        if (wrote && !appending) {
            drop_kept(xfer.outfd);
            fresh = PartFile{};
        }
        if (wrote && ftruncate(xfer.outfd, fresh.have) < 0) {
            perror_shown(localname);
            die(exit_local_file);
        }
        close(xfer.outfd);
        again = true;
        const int result_again = download(path, host, port, localname, &fresh);
        again = false;
        return result_again;
    };

    ssize_t n = read_block(xfer.sock, block, block_size);
    if (n <= 0 && early >= 0) return again_fresh(false);
    if (n <= 0) {
        // A close before any byte is no failed call; say what happened.
        if (n == 0) errno = ENODATA;
        die_perror("network read error", exit_network);
    }
    block[n] = '\0';
    // xread stops short of a full block only when the server has closed.
    bool more = static_cast<std::size_t>(n) == block_size;

    const char* body = block;
    const HeaderInfo h = scan_header(block, static_cast<std::size_t>(n));
    if (early >= 0 && (status_is(h, "503") || status_is(h, "429"))) return again_fresh(false);

    bool whole = false;      // the part file already holds the whole file
    bool carries_kept = resuming;  // the part file may carry a kept value
    if (resuming) {
        const ContentRange& r = h.range;
        // The length kept with the part file, where one was: a file of
        // another length is another file, whatever its date says.
        const bool same_length = part->complete < 0 || r.complete == part->complete;
        if (status_is(h, "206") && r.kind == ContentRange::bytes && r.first == part->have &&
            same_length) {
            appending = true;
        } else if (status_is(h, "416") && r.kind == ContentRange::unsatisfied &&
                   r.complete == part->have && same_length) {
            whole = true;
        } else if (status_is(h, "206") || status_is(h, "416")) {
            // A range that does not fit the bytes held: start over.
            abandon();
            PartFile afresh;
            afresh.validator = part->validator;
            return download(path, host, port, localname, &afresh);
        } else if (ftruncate(xfer.outfd, 0) < 0) {
            // The server sent the whole file (or an error): the part goes.
            perror_shown(localname);
            die(exit_local_file);
        }
    }

    if (!h.http) {
        std::fputs("No header.\n", stderr);
    } else {
        if (h.status_checked && !h.status_ok && !appending && !whole) {
            result = exit_not_ok;
            if (run.F_verbose >= 1) {
                std::fprintf(stderr, "Header return val \"%s\"\n", shown(h.status).c_str());
            }
        }
        if (h.has_length) xfer.filesize = h.content_length;
        for (int i = 0; i < h.chunked_lines; ++i) {
            xfer.F_chunked = 1;
            if (run.F_verbose >= 1) std::fputs("server is using TE: chunked\n", stderr);
        }
        n -= static_cast<ssize_t>(h.header_len);
        body += h.header_len;
    }
    const bool announced_chunked = xfer.F_chunked != 0;

    xfer.header_seen = true;
    if (appending || whole) {
        // Counts, progress and the length check are of the whole file.
        xfer.datasize = xfer.resumed_from = part->have;
        if (whole) xfer.filesize = part->have;
        else if (h.range.complete >= 0) xfer.filesize = h.range.complete;
        else xfer.filesize = h.has_length ? part->have + h.content_length : 0;
        if (lseek(xfer.outfd, part->have, SEEK_SET) < 0) {
            perror_shown(localname);
            die(exit_local_file);
        }
    } else if (part != nullptr) {
        // Before any byte is written: a value goes with these bytes only
        // while they are the start of the server's file as it is now. A
        // file whole in its first block is never left cut short, so it
        // needs none, and is published with nothing to remove.
        const Kept kept = result == 0 && h.header_ended && more ? kept_for(h) : Kept{};
        if (!kept.validator.empty()) keep(xfer.outfd, kept);
        else if (!part->validator.empty()) drop_kept(xfer.outfd);
        carries_kept = !kept.validator.empty();
    }

    bool validator_dropped = false;
    const Sink to_file = [part, &validator_dropped](const char* data, std::size_t len) {
        // Bytes of a broken chunked body are no longer the server's file.
        if (part != nullptr && xfer.F_chunked == 0 && !validator_dropped) {
            drop_kept(xfer.outfd);
            validator_dropped = true;
        }
        if (xwrite(xfer.outfd, data, len) < 0) die_perror("file write error", exit_local_file);
    };
    if (whole) {
        n = 0;
        more = false;
    }
    for (;;) {
        if (n > 0) {
            if (xfer.F_chunked != 0) {
                if (decode_block(xfer, body, static_cast<std::size_t>(n), to_file) ==
                    ChunkResult::framing_error) {
                    std::fputs("body not chunked as claimed\n", stderr);
                }
            } else {
                write_plain(body, static_cast<std::size_t>(n));
            }
        }
        progress_tick(xfer);
        if (!more) {
            n = 0;
            break;
        }
        ahead_pump();
        if (xfer.F_chunked == 0) {
            n = splice_body();
            break;
        }
        n = read_block(xfer.sock, block, block_size);
        if (n <= 0) break;
        block[n] = '\0';
        body = block;
        more = static_cast<std::size_t>(n) == block_size;
    }

    progress_finish(xfer);
    const bool cut_short = result == 0 && !announced_chunked && xfer.filesize > 0 &&
                           xfer.datasize < xfer.filesize;
    if (early >= 0 && (n < 0 || chunked_incomplete(xfer) || cut_short)) return again_fresh(true);
    if (n < 0) die_perror("network read error", exit_network);
    if (chunked_incomplete(xfer)) {
        fail_message("incomplete body: chunked data ended early\n", exit_network);
    }
    if (cut_short) {
        char message[80];
        std::snprintf(message, sizeof message, "incomplete body: %lld of %lld bytes\n",
                      static_cast<long long>(xfer.datasize), static_cast<long long>(xfer.filesize));
        fail_message(message, exit_network);
    }

    xfer.ended = true;
    // A whole file is published as it is: it carries nothing of the tool's.
    if (result == 0 && carries_kept) drop_kept(xfer.outfd);
    if (run.F_progress > 0 || run.F_verbose >= 1) std::fputs("\n", stderr);
    // A failed close can mean the data never reached the disk: such a part
    // file must not be continued.
    const int fd = xfer.outfd;
    xfer.outfd = -1;
    if (close(fd) < 0) {
        std::perror("file write error");
        if (part != nullptr) drop_kept(localname);
        die(exit_local_file);
    }
    shutdown(xfer.sock, SHUT_RDWR);
    close(xfer.sock);
    xfer.sock = -1;
    // Its connection closed, the next transfers take its place.
    ahead_pump();
    return result;
}

}  // namespace fetch
