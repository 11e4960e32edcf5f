// The index walk: lines read into turns, folders made, part files found,
// and each file published at its turn.

#include "plumfetch/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/fetch.h"
#include "plumfetch/last_words.h"
#include "plumfetch/report.h"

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

bool unsafe_line(std::string_view line) {
    constexpr std::string_view suffix = part_suffix;
    if (line.empty() || line[0] == '/') return true;
    // The file system would see the name cut at the NUL: another file.
    if (line.find('\0') != std::string_view::npos) return true;
    for (;;) {
        const std::size_t slash = line.find('/');
        const std::string_view piece = line.substr(0, slash);
        if (piece == "..") return true;
        // A part file's name: taking it for data would mix the two.
        if (piece.size() >= suffix.size() && piece.substr(piece.size() - suffix.size()) == suffix) return true;
        if (slash == std::string_view::npos) return false;
        line.remove_prefix(slash + 1);
    }
}

long read_index_line(std::FILE* index, char (&line)[name_buffer_size]) {
    std::size_t n = 0;
    int c = 0;
    while (n < name_buffer_size - 1 && (c = getc_unlocked(index)) != EOF && c != '\n') {
        line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
    return n == 0 && c == EOF ? -1 : static_cast<long>(n);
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

static_assert(fetch::Engine::most <= max_part_files, "every turn held needs its part name");

// "Resuming at byte N"; for a file fetched in ranges, with what it holds
// beyond, which may be far more than N.
std::string resuming_line(const fetch::PartFile& part) {
    std::string line = "Resuming at byte " + std::to_string(part.have);
    if (!part.held.empty()) {
        std::int64_t held = part.have;
        for (const fetch::Span& s : part.held) held += s.to - s.from;
        line += " (" + std::to_string(held) + " of " + std::to_string(part.complete) + " bytes held)";
    }
    return line + "\n";
}

}  // namespace

std::string plain_path(std::string_view line) {
    std::string path;
    path.reserve(line.size());
    while (!line.empty()) {
        const std::size_t slash = line.find('/');
        const std::string_view part = line.substr(0, slash);
        if (!part.empty() && part != ".") {
            if (!path.empty()) path += '/';
            path.append(part);
        }
        if (slash == std::string_view::npos) break;
        line.remove_prefix(slash + 1);
    }
    return path;
}

Place place_of(std::string_view path) {
    Place p;
    const std::size_t slash = path.rfind('/');
    p.folder = slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
    p.name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    struct stat st {};
    if (stat(p.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        p.known = true;
        p.dev = st.st_dev;
        p.ino = st.st_ino;
    }
    return p;
}

bool same_place(const Place& a, const Place& b) {
    if (a.name != b.name) return false;
    if (a.known && b.known) return a.dev == b.dev && a.ino == b.ino;
    return a.folder == b.folder;
}

namespace {

// Reads the index into turns, ahead of them as far as there is room. A
// line's checks, folder and part file are made when it is read; its
// messages come out at its turn, and whether its file is present is decided
// again then.
class Reader {
 public:
    // `path_at`: where a URL's path starts, as in the prefix every URL begins with.
    Reader(const char* prefix, std::size_t path_at, fetch::Engine& turns)
        : prefix_(prefix), path_at_(path_at), turns_(turns) {}

    // Reads lines until one more transfer is among the turns. False when
    // none could be added now: the index has ended, the turns are full, or
    // the next line must wait for a turn before it.
    bool feed() {
        while (!turns_.full()) {
            if (!held_ && !read_line()) return false;
            held_ = true;
            const Taken taken = take_line();
            if (taken == Taken::waits) return false;
            held_ = false;
            if (taken == Taken::transfer) return true;
        }
        return false;
    }

    // The turn of `t` has come: the lines before it are counted, and its
    // file is fetched only if it is still absent; from now on a signal
    // removes its part file, as it would the file of a run of one transfer
    // at a time.
    void at_turn(fetch::Turn& t) {
        const int tag = t.job.tag;
        Line& l = by_tag_[tag];
        count(l.before);
        if (!t.fetch) {
            if (l.reported) report_file(*l.reported);
            l.reported.reset();
            return;
        }
        if (exists(l.name.c_str())) {
            // Made meanwhile, by someone else: as one at a time would, skip
            // it, and leave no part file of this run's behind.
            turns_.put_aside(t);
            if (!l.existed) unlink(run.partnames[tag]);
            mark(tag, false);
            t.log.reset();
            ++run.account.present;
            if (run.settings.F_verbose >= 1) t.log.out("Skipping " + fetch::shown(l.name) + "\n");
            if (reporting()) report_file(present(l.name, l.url));
            return;
        }
        mark(tag, true);
        run.account.at = l.name;
        run.account.at_url = l.url;
    }

    // Once the last turn is over: the lines after it are counted.
    void at_end() { count(pending_); }

    // The index lines read, and whether a pattern given selected any.
    long lines() const { return lines_; }
    bool matched() const { return matched_; }

    // The turn's line: the name its file is published under, and its URL.
    const std::string& name(int tag) const { return by_tag_[tag].name; }
    const std::string& url(int tag) const { return by_tag_[tag].url; }
    const std::string& unmade(int tag) const { return by_tag_[tag].unmade; }
    // Whether its part file was continued rather than begun.
    bool resuming(int tag) const { return by_tag_[tag].resuming; }

 private:
    enum class Taken { none, transfer, waits };

    // Lines that give a turn no transfer, counted at the next turn's.
    struct Tally {
        int present = 0;      // files already present
        int passed_over = 0;  // lines that name no file to fetch
    };

    static FileReport present(const std::string& name, const std::string& url) {
        FileReport f;
        f.name = name;
        f.url = url;
        f.result = "present";
        struct stat st {};
        if (stat(name.c_str(), &st) == 0) f.size = st.st_size;
        return f;
    }

    // A line with no transfer of its own: a turn of messages carries what
    // it printed, and its report line, so that both come out in order.
    // `report` makes that line, only when a report is written.
    template <typename MakeReport>
    fetch::Turn* message_turn(const MakeReport& report) {
        if (run.settings.F_verbose < 1 && !reporting()) return nullptr;
        fetch::Turn& t = next_turn();
        t.fetch = false;
        if (reporting()) by_tag_[t.job.tag].reported = report();
        return &t;
    }

    static void count(Tally& tally) {
        run.account.present += tally.present;
        run.account.passed_over += tally.passed_over;
        tally = Tally{};
    }

    bool read_line() {
        const long n = read_index_line(run.fp, line_);
        if (n < 0) return false;
        line_len_ = static_cast<std::size_t>(n);
        ++lines_;
        // Whatever becomes of the line: a pattern that selects it works.
        if (!matched_ && run.checks > 0 && selected(line_)) matched_ = true;
        return true;
    }

    // A line that names no data file here, passed over with `why`: said
    // with -v and above, and carried by its report line.
    void pass_over(const char* line, const char* url, const char* why) {
        ++pending_.passed_over;
        const std::string message = std::string(why) + ", passed over: " + fetch::shown(line);
        const auto report = [&] {
            FileReport f;
            f.name = line;
            f.url = url;
            f.result = "passed over";
            f.message = message;
            return f;
        };
        if (fetch::Turn* t = message_turn(report); t != nullptr && run.settings.F_verbose >= 1) {
            t->log.err(message + "\n");
        }
    }

    // True when a transfer among the turns writes the file at `path`, a
    // plain_path(): a line that names it too waits for that turn to be done,
    // as it would one at a time (skipped as present, or fetched again; a
    // folder made or not). The file system is asked only when a turn's file
    // has the same name.
    bool taken_by_a_turn(std::string_view path) {
        const std::size_t slash = path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        Place p;
        bool placed = false;
        for (std::size_t i = 0; i < turns_.size(); ++i) {
            fetch::Turn& t = turns_.at(i);
            if (!t.fetch || by_tag_[t.job.tag].place.name != name) continue;
            if (!placed) p = place_of(path);
            placed = true;
            if (same_place(p, by_tag_[t.job.tag].place)) return true;
        }
        return false;
    }

    // The handler removes a part file while its mark is set. The name is
    // written before the mark that lets the handler read it.
    static void mark(int tag, bool on) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        run.part_in_use[tag] = on ? 1 : 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }

    fetch::Turn& next_turn() {
        fetch::Turn& t = turns_.add();
        t.job.tag = static_cast<int>(added_++ % max_part_files);
        by_tag_[t.job.tag].before = pending_;
        pending_ = Tally{};
        return t;
    }

    // Makes the line's turn, unless it must wait for an earlier one.
    Taken take_line() {
        char* const line = line_;
        const std::string_view whole(line_, line_len_);
        const auto passed = [whole] {
            FileReport f;
            f.name = whole;
            f.result = "passed over";
            return f;
        };
        if (unsafe_line(whole)) {
            // An empty line names nothing to pass over.
            if (!whole.empty()) {
                ++pending_.passed_over;
                if (reporting()) message_turn(passed);
            }
            return Taken::none;
        }
        char url[name_buffer_size];
        if (!compose_file_url(url, prefix_, line)) {
            ++pending_.passed_over;
            const std::string message = "URL too long, passed over: " + fetch::shown(line);
            const auto too_long = [&passed, &message] {
                FileReport f = passed();
                f.message = message;
                return f;
            };
            if (fetch::Turn* t = message_turn(too_long); t != nullptr && run.settings.F_verbose >= 1) {
                t->log.err(message + "\n");
            }
            return Taken::none;
        }
        // The same file however the line spells it: the file system says
        // which folder a name is in.
        const std::string path = plain_path(line);
        // The folders the line names are made for every line that gets here,
        // selected or not, outermost first; one that exists already is
        // harmless. Not while a turn before it writes a file of one's name.
        for (char* slash = std::strchr(line, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
            const std::string folder = plain_path(std::string_view(line, static_cast<std::size_t>(slash - line)));
            if (!folder.empty() && taken_by_a_turn(folder)) return Taken::waits;
        }
        std::string unmade;  // the first folder that could not be made, and why
        for (char* slash = std::strchr(line, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
            *slash = '\0';
            struct stat st {};
            if (mkdir(line, 0777) != 0 && unmade.empty() && !(stat(line, &st) == 0 && S_ISDIR(st.st_mode))) {
                unmade = fetch::shown(line) + ": " + (errno == EEXIST ? "a file of that name is here" : std::strerror(errno));
            }
            *slash = '/';
        }

        if (!selected(line)) return Taken::none;
        if (taken_by_a_turn(path)) return Taken::waits;
        part_name(part_, line);
        // Neither skipped as present nor written over: the run's own
        // report, and a folder, which no data file can take the place of.
        if (is_report(line) || is_report(part_)) {
            pass_over(line, url, "Names the report file");
            return Taken::none;
        }
        if (struct stat st {}; stat(line, &st) == 0 && S_ISDIR(st.st_mode)) {
            pass_over(line, url, "Names a folder");
            return Taken::none;
        }
        ++run.currentfile;
        if (exists(line)) {
            ++pending_.present;
            const auto skipped = [line, &url] { return present(line, url); };
            if (fetch::Turn* t = message_turn(skipped); t != nullptr && run.settings.F_verbose >= 1) {
                t->log.out("Skipping " + fetch::shown(line) + "\n");
            }
            return Taken::none;
        }

        fetch::Turn& t = next_turn();
        const int tag = t.job.tag;
        Line& l = by_tag_[tag];
        l.name = line;
        l.unmade = std::move(unmade);
        l.url = url;
        l.place = place_of(path);
        std::memcpy(run.partnames[tag], part_, sizeof part_);
        bool existed = false;
        t.job.part = fetch::part_state(part_, existed);
        l.existed = existed;
        // A part file this run begins goes with a signal from the start; one
        // an earlier run left stays until its turn, as one at a time leaves it.
        mark(tag, !existed);

        t.job.path = url + path_at_;
        t.job.localname = part_;
        t.job.has_part = true;
        t.job.currentfile = run.currentfile;
        l.resuming = fetch::resumable(t.job.part);
        if (run.settings.F_verbose >= 1) {
            t.log.out(std::string(url) + "\n");
            if (l.resuming) t.log.out(resuming_line(t.job.part));
            // Bytes an earlier run left that nothing vouches for: said, not
            // silently fetched again.
            if (!l.resuming && t.job.part.have > 0) {
                t.log.out("Starting afresh: the part file's " + std::to_string(t.job.part.have) +
                          " bytes carry no record to continue from\n");
            }
        }
        return Taken::transfer;
    }

    const char* prefix_;
    std::size_t path_at_;
    fetch::Engine& turns_;
    char line_[name_buffer_size] = {};   // the line read last
    std::size_t line_len_ = 0;           // its bytes, a NUL among them counted
    char part_[part_name_size] = {};     // its part name
    bool held_ = false;                  // line_ is read but has no turn yet
    long lines_ = 0;                     // index lines read
    bool matched_ = false;               // a pattern given ends one of them
    unsigned long added_ = 0;            // turns added so far
    // What the walk knows of a turn's index line, kept by its tag.
    struct Line {
        std::string name;                   // the index line
        std::string url;
        std::string unmade;                 // a folder of its name that could not be made, and why
        Place place;                        // where its file is
        bool existed = false;               // its part file was there before the run
        bool resuming = false;              // and is continued
        std::optional<FileReport> reported; // the report line of a turn with no transfer
        Tally before;                       // the lines read before the turn
    };
    Line by_tag_[max_part_files];
    Tally pending_;  // the lines read since the last turn
};


// The report's line of a transfer at its turn, its file published as `name`.
FileReport transfer_report(const fetch::Turn& t, const std::string& name, const std::string& url, bool resuming,
                           int result) {
    FileReport f = turn_report(t, name, url);
    f.result = "not ok";
    f.rerun = fetch::of_the_moment(t.status);
    if (result == fetch::exit_network) {
        f.result = "failed";
        f.message = t.failure;
        f.rerun = true;
    }
    if (result == 0) {
        f.rerun.reset();
        struct stat st {};
        if (stat(name.c_str(), &st) == 0) f.size = st.st_size;
        // Resumed: the part file gave what did not arrive now.
        f.result = resuming && (!f.size || t.received < *f.size) ? "resumed" : "fetched";
    }
    return f;
}

// At its turn, a transfer's file takes its own name once it is whole; an
// error page goes, so that no later run continues it. A transfer that failed
// on its own leaves its part file as a run that ends there would.
void publish(const fetch::Turn& t, const std::string& name, int result) {
    const int tag = t.job.tag;
    if (result == 0) {
        if (rename(run.partnames[tag], name.c_str()) != 0) {
            const int err = errno;
            fetch::perror_shown(name.c_str());
            end_run(fetch::Ending{fetch::exit_local_file, fetch::shown(name) + ": " + std::strerror(err),
                                     fetch::Cause::other, err, false});
        }
    } else if (result != fetch::exit_network) {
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
        end_run(fetch::exit_usage);
    }
    run.index_fd = fileno(run.fp);
    char* const line = run.inbuffer;

    while (std::fgets(line, name_buffer_size, run.fp) != nullptr) {
        if (counted(line)) ++run.settings.totalfiles;
    }
    std::rewind(run.fp);

    // Every file URL begins with the prefix, so all share its host and port,
    // and their paths start where the prefix's does.
    fetch::Origin origin;
    const char* path = nullptr;
    fetch::parseurl(prefix, origin, path);
    fetch::Engine turns(run.settings, connections, origin);
    run.engine = &turns;
    Reader reader(prefix, static_cast<std::size_t>(path - prefix), turns);
    const std::function<bool()> more = [&reader] { return reader.feed(); };
    run.account.walking = true;
    run.account.began_ns = fetch::now_ns();
    for (;;) {
        if (turns.empty()) reader.feed();
        if (turns.empty()) break;
        fetch::Turn& t = turns.at(0);
        reader.at_turn(t);
        run.turn_now = t.fetch ? &t : nullptr;
        run.unmade_now = t.fetch ? reader.unmade(t.job.tag) : std::string();
        const int result = turns.finish_first(more);
        if (result == fetch::run_ends) end_run(turns.ending());
        if (t.fetch) {
            const int tag = t.job.tag;
            const std::string& name = reader.name(tag);
            publish(t, name, result);
            if (result == 0) {
                ++run.account.fetched;
                run.account.received += t.received;
            } else if (result == fetch::exit_network) {
                add_failed(run.account, name, t.failure);
            } else {
                add_not_ok(run.account, name, t.status);
            }
            if (reporting()) report_file(transfer_report(t, name, reader.url(tag), reader.resuming(tag), result));
        }
        run.turn_now = nullptr;
        // The run succeeds only when every transfer did; a file that failed
        // tells more than one answered otherwise: a rerun may get it.
        if (result != 0 && run.result != fetch::exit_network) run.result = result;
        turns.drop_first();
        // A signal while no transfer waited: the run ends between turns.
        if (turns.stop_if_asked()) end_run(turns.ending());
    }
    reader.at_end();
    // Patterns that select nothing from an index that has lines are most
    // often mistyped: said where someone watches, and off a terminal only at
    // -v, so that the output scripts read stays as it was.
    const fetch::Settings& s = run.settings;
    if (run.checks > 0 && reader.lines() > 0 && !reader.matched() && (s.F_progress > 0 || s.F_verbose >= 2)) {
        fetch::end_progress_row();
        std::fprintf(stderr, "No index line ends in the patterns given (%ld %s read).\n", reader.lines(),
                     reader.lines() == 1 ? "line" : "lines");
    }

    run.engine = nullptr;
    run.index_fd = -1;
    std::fclose(run.fp);
    run.fp = nullptr;
}

}  // namespace plumfetch
