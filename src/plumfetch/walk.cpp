#include "plumfetch/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "fetch/die.h"
#include "fetch/fetch.h"
#include "fetch/shown.h"
#include "fetch/turns.h"
#include "fetch/validator.h"

namespace plumfetch {

namespace {

// Bytes that would break or alter a request line if sent as they are.
constexpr std::array<bool, 256> escaped_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c <= 0x20 || c >= 0x7f;
    for (unsigned char c : std::string_view("\"#%<>?[\\]^`{|}")) table[c] = true;
    return table;
}();

bool needs_escape(unsigned char c) { return escaped_bytes[c]; }

}  // namespace

bool exists(const char* name) {
    // Without O_NONBLOCK a FIFO would hold the run until a writer came.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool unsafe_line(const char* line) {
    static const std::size_t suffix_len = std::strlen(part_suffix);
    if (line[0] == '\0' || line[0] == '/') return true;
    for (const char* part = line;;) {
        const char* slash = std::strchr(part, '/');
        const std::size_t len = slash != nullptr ? static_cast<std::size_t>(slash - part)
                                                 : std::strlen(part);
        if (len == 2 && part[0] == '.' && part[1] == '.') return true;
        // A part file's name: taking it for data would mix the two.
        const std::string_view piece(part, len);
        if (piece.size() >= suffix_len && piece.substr(piece.size() - suffix_len) == part_suffix) return true;
        if (slash == nullptr) return false;
        part = slash + 1;
    }
}

bool counted(const char* line) {
    if (run.checks == 0) return true;
    for (int i = 0; i < run.checks; ++i) {
        if (std::strstr(line, run.checklist[i]) != nullptr) return true;
    }
    return false;
}

bool selected(const char* line) {
    if (run.checks == 0) return true;
    for (int i = 0; i < run.checks; ++i) {
        const char* hit = std::strstr(line, run.checklist[i]);
        if (hit != nullptr && std::strcmp(hit, run.checklist[i]) == 0) return true;
    }
    return false;
}

bool compose_file_url(char (&url)[name_buffer_size], const char* prefix, const char* line) {
    static const char hex[] = "0123456789ABCDEF";
    std::size_t n = std::strlen(prefix);
    if (n >= name_buffer_size) return false;
    std::memcpy(url, prefix, n);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p != '\0'; ++p) {
        const std::size_t need = needs_escape(*p) ? 3 : 1;
        if (n + need >= name_buffer_size) return false;
        if (need == 3) {
            url[n++] = '%';
            url[n++] = hex[*p >> 4];
            url[n++] = hex[*p & 0xf];
        } else {
            url[n++] = static_cast<char>(*p);
        }
    }
    url[n] = '\0';
    return true;
}

void part_name(char (&part)[part_name_size], const char* name) {
    static constexpr const char* suffix = part_suffix;
    const std::size_t len = std::strlen(name);
    const char* slash = std::strrchr(name, '/');
    const std::size_t base = slash != nullptr ? static_cast<std::size_t>(slash + 1 - name) : 0;
    const std::size_t suffix_len = std::strlen(suffix);
    if (len - base + suffix_len <= NAME_MAX) {
        std::memcpy(part, name, len);
        std::memcpy(part + len, suffix, suffix_len + 1);
        return;
    }
    // Too long to take the suffix: keep the start of the last part of the
    // name and mark it with a hash of the whole name, so that two long names
    // with the same start never share a part file.
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char* p = name; *p != '\0'; ++p) {
        hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    }
    const int keep = static_cast<int>(base + NAME_MAX - suffix_len - 17);
    std::snprintf(part, sizeof part, "%.*s~%016llx%s", keep, name,
                  static_cast<unsigned long long>(hash), suffix);
}

namespace {

// What a part file left by an earlier run offers to continue from.
fetch::PartFile part_state(const char* part) {
    fetch::PartFile state;
    struct stat st {};
    if (stat(part, &st) != 0) return state;
    fetch::Kept kept = fetch::read_kept(part);
    state.validator = std::move(kept.validator);
    state.complete = kept.complete;
    if (S_ISREG(st.st_mode)) state.have = st.st_size;
    return state;
}

static_assert(fetch::Turns::most <= max_part_files, "every turn held needs its part name");

// True when `a`, an index line of `na` bytes, and `b`, the line of a turn
// not yet done, name one file, or a file and a folder it is in: then `a`
// must wait for `b`'s turn, as it would one transfer at a time (skipped as
// present, or fetched again; a folder made or not). The byte after the
// shorter name is looked at first: it rules out most pairs at once.
bool entangled(const char* a, std::size_t na, const std::string& b) {
    const std::size_t nb = b.size();
    if (na > nb && a[nb] != '/') return false;
    if (nb > na && b[na] != '/') return false;
    return std::memcmp(a, b.data(), std::min(na, nb)) == 0;
}

// Reads the index into turns, ahead of them as far as there is room. A
// line's checks, folder and part file are made when it is read; its
// messages come out at its turn.
class Reader {
 public:
    // `path_at`: where a URL's path starts, as in the prefix every URL begins with.
    Reader(const char* prefix, std::size_t path_at, fetch::Turns& turns)
        : prefix_(prefix), path_at_(path_at), turns_(turns) {}

    // Reads lines until one more transfer is among the turns. False when
    // none could be added now: the index has ended, the turns are full, or
    // the next line must wait for a turn before it.
    bool feed() {
        while (!turns_.full()) {
            if (!held_ && !read_line()) return false;
            held_ = true;
            if (waits()) return false;
            held_ = false;
            if (take_line()) return true;
        }
        return false;
    }

    // The turn's line: the name its file is published under.
    const std::string& name(int tag) const { return names_[tag]; }

 private:
    bool read_line() {
        if (std::fgets(line_, name_buffer_size, run.fp) == nullptr) return false;
        const std::size_t len = std::strlen(line_);
        if (len > 0 && line_[len - 1] == '\n') line_[len - 1] = '\0';
        return true;
    }

    bool waits() const {
        const std::size_t n = std::strlen(line_);
        for (std::size_t i = 0; i < turns_.size(); ++i) {
            fetch::Transfer& t = turns_.at(i);
            if (t.fetch && entangled(line_, n, names_[t.job.tag])) return true;
        }
        return false;
    }

    fetch::Transfer& next_turn() {
        fetch::Transfer& t = turns_.add();
        t.job.tag = static_cast<int>(added_++ % max_part_files);
        return t;
    }

    // Makes the line's turn; true when it is a transfer.
    bool take_line() {
        char* const line = line_;
        if (unsafe_line(line)) return false;
        char url[name_buffer_size];
        if (!compose_file_url(url, prefix_, line)) {
            if (run.F_verbose >= 1) {
                fetch::Transfer& t = next_turn();
                t.fetch = false;
                t.log.errf("URL too long, passed over: %s\n", fetch::shown(line).c_str());
            }
            return false;
        }
        // One directory level is made for every line that gets here, selected
        // or not; a failure (it exists, or its parent does not) is harmless.
        if (char* slash = std::strrchr(line, '/'); slash != nullptr) {
            *slash = '\0';
            mkdir(line, 0777);
            *slash = '/';
        }

        if (!selected(line)) return false;
        ++run.currentfile;
        if (exists(line)) {
            if (run.F_verbose >= 1) {
                fetch::Transfer& t = next_turn();
                t.fetch = false;
                t.log.out("Skipping " + fetch::shown(line) + "\n");
            }
            return false;
        }

        part_name(part_, line);
        fetch::Transfer& t = next_turn();
        const int tag = t.job.tag;
        names_[tag] = line;
        // The name first, then the mark that lets the handler read it.
        std::memcpy(run.partnames[tag], part_, sizeof part_);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        run.part_in_use[tag] = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);

        t.job.path = url + path_at_;
        t.job.localname = part_;
        t.job.has_part = true;
        t.job.part = part_state(part_);
        t.job.currentfile = run.currentfile;
        if (run.F_verbose >= 1) {
            t.log.out(std::string(url) + "\n");
            if (fetch::resumable(t.job.part)) {
                t.log.out("Resuming at byte " + std::to_string(t.job.part.have) + "\n");
            }
        }
        return true;
    }

    const char* prefix_;
    std::size_t path_at_;
    fetch::Turns& turns_;
    char line_[name_buffer_size] = {};   // the line read last
    char part_[part_name_size] = {};  // its part name
    bool held_ = false;                  // line_ is read but has no turn yet
    unsigned long added_ = 0;            // turns added so far
    std::string names_[max_part_files];  // the lines of the turns, by tag
};

// At its turn, a transfer's file takes its own name once it is whole; an
// error page goes, so that no later run continues it.
void publish(const fetch::Transfer& t, const std::string& name, int result) {
    const int tag = t.job.tag;
    if (result == 0) {
        if (rename(run.partnames[tag], name.c_str()) != 0) {
            fetch::perror_shown(name.c_str());
            fetch::die(fetch::exit_local_file);
        }
    } else {
        unlink(run.partnames[tag]);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    run.part_in_use[tag] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace

void walk(const char* prefix, int connections) {
    run.fp = std::fopen(run.indexfilename, "re");
    if (run.fp == nullptr) {
        std::fprintf(stderr, "Unable to open index file %s\n", run.indexfilename);
        fetch::die(fetch::exit_usage);
    }
    run.index_fd = fileno(run.fp);
    char* const line = run.inbuffer;

    while (std::fgets(line, name_buffer_size, run.fp) != nullptr) {
        if (counted(line)) ++run.totalfiles;
    }
    std::rewind(run.fp);
    fetch::settings.totalfiles = run.totalfiles;

    // Every file URL begins with the prefix, so all share its host and port,
    // and their paths start where the prefix's does.
    std::string host;
    std::uint16_t port = 0;
    const char* path = nullptr;
    fetch::parseurl(prefix, host, port, path);
    fetch::Turns turns(connections, host.c_str(), port);
    Reader reader(prefix, static_cast<std::size_t>(path - prefix), turns);
    const std::function<bool()> more = [&reader] { return reader.feed(); };
    for (;;) {
        if (turns.empty()) reader.feed();
        if (turns.empty()) break;
        const fetch::Transfer& t = turns.at(0);
        const int result = turns.finish_first(more);
        if (t.fetch) publish(t, reader.name(t.job.tag), result);
        // The run succeeds only when every transfer did.
        if (result != 0) run.result = result;
        turns.drop_first();
    }

    run.index_fd = -1;
    std::fclose(run.fp);
    run.fp = nullptr;
}

}  // namespace plumfetch
