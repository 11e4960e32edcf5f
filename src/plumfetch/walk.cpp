#include "plumfetch/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fetch/ahead.h"
#include "fetch/die.h"
#include "fetch/fetch.h"
#include "fetch/shown.h"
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

// Marks the start and end of a transfer for the interrupt handler. The fence
// keeps the compiler from moving the name's stores past the mark.
void mark_transfer(std::sig_atomic_t under_way) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    run.transfer_under_way = under_way;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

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

long turn = 0;  // index lines read by the fetch pass

// Reads the index a second time, ahead of the fetch pass, for the transfers
// to come: the selected lines whose files are absent, each with the request
// its turn will send. Nothing is created or opened for them before their turn.
class Lookahead {
 public:
    explicit Lookahead(const char* prefix)
        : prefix_(prefix), fp_(std::fopen(run.indexfilename, "re")) {
        // Every file URL begins with the prefix, so all share its host and
        // port, and their paths start where the prefix's does.
        const char* path = nullptr;
        fetch::parseurl(prefix, host_, port_, path);
        path_at_ = static_cast<std::size_t>(path - prefix);
    }

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    ~Lookahead() {
        if (fp_ != nullptr) std::fclose(fp_);
    }
    Lookahead(const Lookahead&) = delete;
    Lookahead& operator=(const Lookahead&) = delete;

    bool next(fetch::Upcoming& up) {
        if (fp_ == nullptr) return false;
        char line[name_buffer_size];
        char url[name_buffer_size];
        while (std::fgets(line, name_buffer_size, fp_) != nullptr) {
            if (++read_ <= turn) continue;  // the walk has come this far already
            const std::size_t len = std::strlen(line);
            if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
            if (unsafe_line(line) || !compose_file_url(url, prefix_, line) || !selected(line)) continue;
            // Present, or asked for already: its turn will tell.
            if (access(line, F_OK) == 0 || std::strcmp(line, run.inbuffer) == 0 || fetch::ahead_holds(line)) {
                continue;
            }
            char part[part_name_size];
            part_name(part, line);
            const fetch::PartFile state = part_state(part);
            const bool resume = fetch::resumable(state);
            up.turn = read_;
            up.name = line;
            up.have = resume ? state.have : 0;
            up.validator = resume ? state.validator : std::string();
            fetch::compose_request(up.request, url + path_at_, host_.c_str(), port_,
                                   resume ? &state : nullptr);
            return true;
        }
        return false;
    }

 private:
    const char* prefix_;
    std::FILE* fp_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::size_t path_at_ = 0;  // where a URL's path starts
    long read_ = 0;            // lines read by the lookahead
};

// Fetches the selected, absent file `line` into its part file and gives it
// its own name once it is whole. Returns the transfer's result.
int fetch_file(const char* url, const char* path, const std::string& host, std::uint16_t port,
               const char* line) {
    part_name(run.partname, line);
    fetch::PartFile part = part_state(run.partname);
    part.turn = turn;
    if (run.F_verbose >= 1) {
        std::printf("%s\n", url);
        if (fetch::resumable(part)) {
            std::printf("Resuming at byte %lld\n", static_cast<long long>(part.have));
        }
        std::fflush(stdout);
    }
    mark_transfer(1);
    const int result = fetch::download(path, host.c_str(), port, run.partname, &part);
    if (result == 0) {
        if (rename(run.partname, line) != 0) {
            fetch::perror_shown(line);
            fetch::die(fetch::exit_local_file);
        }
    } else {
        // An error page must not stay where a later run would continue it.
        unlink(run.partname);
    }
    mark_transfer(0);
    return result;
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

    char url[name_buffer_size];
    std::string host;
    std::uint16_t port = 0;
    const char* path = nullptr;
    Lookahead lookahead(prefix);
    fetch::ahead_start(connections, lookahead.host().c_str(), lookahead.port(),
                       [&lookahead](fetch::Upcoming& up) { return lookahead.next(up); });
    while (std::fgets(line, name_buffer_size, run.fp) != nullptr) {
        ++turn;
        const std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
        if (unsafe_line(line)) continue;
        if (!compose_file_url(url, prefix, line)) {
            if (run.F_verbose >= 1) {
                std::fprintf(stderr, "URL too long, passed over: %s\n", fetch::shown(line).c_str());
            }
            continue;
        }
        fetch::parseurl(url, host, port, path);

        // One directory level is made for every line that gets here, selected
        // or not; a failure (it exists, or its parent does not) is harmless.
        if (char* slash = std::strrchr(line, '/'); slash != nullptr) {
            *slash = '\0';
            mkdir(line, 0777);
            *slash = '/';
        }

        if (!selected(line)) continue;
        ++run.currentfile;
        if (exists(line)) {
            if (run.F_verbose >= 1) {
                std::printf("Skipping %s\n", fetch::shown(line).c_str());
                std::fflush(stdout);
            }
            continue;
        }
        const int result = fetch_file(url, path, host, port, line);
        // The run succeeds only when every transfer did.
        if (result != 0) run.result = result;
    }

    fetch::ahead_stop();
    run.index_fd = -1;
    std::fclose(run.fp);
    run.fp = nullptr;
}

}  // namespace plumfetch
