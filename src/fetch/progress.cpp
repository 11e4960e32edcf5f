// The progress line: built, fitted to the terminal, and shown at most
// five times a second.

#include "fetch/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fetch/fetch.h"

namespace fetch {

timeval tv_sub(timeval a, timeval b) {
    timeval d{a.tv_sec - b.tv_sec, a.tv_usec - b.tv_usec};
    if (d.tv_usec < 0) {
        d.tv_usec += 1000000;
        d.tv_sec -= 1;
    }
    return d;
}

bool progress_due(timeval now, timeval last) {
    const timeval d = tv_sub(now, last);
    return d.tv_sec > 0 || (d.tv_sec == 0 && d.tv_usec > 199999);
}

Rate rate_of(std::int64_t bytes, double seconds) {
    const double r = static_cast<double>(bytes) / 1024.0 / seconds;
    if (r > 1000.0) return {r / 1000.0, "mB"};
    return {r, "kB"};
}

namespace {

// Appends to a line in its fixed buffer. snprintf never writes past it, so
// an absurd value only shortens the line.
struct Builder {
    char* line;
    int len = 0;

    template <class... Args>
    void add(const char* fmt, Args... args) {
        if (len >= statline_size - 1) return;
        const int w = std::snprintf(line + len, static_cast<std::size_t>(statline_size - len), fmt, args...);
        if (w > 0) len = std::min(len + w, statline_size - 1);
    }
};

bool no_time(const ProgressView& v) { return v.elapsed.tv_sec == 0 && v.elapsed.tv_usec == 0; }

double seconds_of(timeval t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1000000.0;
}

// Only what arrived in this answer counts in the rate: bytes a resumed file
// already held took no time of this run.
Rate rate_shown(const ProgressView& v) { return rate_of(v.datasize - v.resumed_from, seconds_of(v.elapsed)); }

// The whole line, unpadded; returns its length.
int statline_text(char (&line)[statline_size], const ProgressView& v) {
    Builder b{line};
    b.add("%d/%d ", v.currentfile, v.totalfiles);
    b.add("%6lld", static_cast<long long>(v.datasize));
    if (v.filesize != 0) b.add("/%lld", static_cast<long long>(v.filesize));
    b.add("%s", " bytes transferred in ");
    if (no_time(v)) {
        b.add("%s", "0.0 seconds!\n");
    } else {
        const Rate r = rate_shown(v);
        b.add("%0.2f seconds (%0.2f %s/sec).", seconds_of(v.elapsed), r.value, r.unit);
    }
    return b.len;
}

// Blanks from `len` up to `width`, so that a refresh covers a longer line
// before it.
void pad(char (&line)[statline_size], int len, int width) {
    if (len < width) {
        std::memset(line + len, ' ', static_cast<std::size_t>(width - len));
        len = width;
    }
    line[len] = '\0';
}

// The forms of a line too wide for its terminal, widest first.
struct ShortForm {
    bool words;   // "bytes in", the time's unit apart, the rate in brackets
    bool time;    // the time since the request
    bool rate;    // the rate of this answer's bytes
    bool length;  // the announced length after the bytes
};
constexpr ShortForm short_forms[] = {
    {true, true, true, true},      // shorter words
    {false, true, true, true},     // numbers only
    {false, false, true, true},    // without the time
    {false, false, false, true},   // without the rate
    {false, false, false, false},  // the file's place and its bytes
};

int short_text(char (&line)[statline_size], const ProgressView& v, const ShortForm& f) {
    Builder b{line};
    b.add("%d/%d %lld", v.currentfile, v.totalfiles, static_cast<long long>(v.datasize));
    if (f.length && v.filesize != 0) b.add("/%lld", static_cast<long long>(v.filesize));
    if (f.words) b.add("%s", " bytes");
    if (no_time(v)) {
        if (f.time) b.add("%s", f.words ? " in 0.0 s!" : " 0.0s!");
        return b.len;
    }
    if (f.time) b.add(f.words ? " in %0.2f s" : " %0.2fs", seconds_of(v.elapsed));
    if (f.rate) {
        const Rate r = rate_shown(v);
        b.add(f.words ? " (%0.2f %s/s)" : " %0.2f%s/s", r.value, r.unit);
    }
    return b.len;
}

}  // namespace

void format_statline(char (&line)[statline_size], const ProgressView& v) {
    pad(line, statline_text(line, v), statline_width);
}

void fit_statline(char (&line)[statline_size], const ProgressView& v, int columns) {
    const int len = statline_text(line, v);
    // Where the width is unknown, wide enough for the padded line, or the
    // line fits anyway, it is shown as it always was.
    if (columns <= 0 || columns >= statline_width + 2 || len < columns) {
        pad(line, len, statline_width);
    } else {
        int short_len = 0;
        for (const ShortForm& f : short_forms) {
            short_len = short_text(line, v, f);
            if (short_len < columns) break;
        }
        pad(line, short_len, columns - 1);
    }
    cut_statline(line, columns);
}

void cut_statline(char* line, int columns) {
    if (columns <= 0) return;
    int column = 0;
    for (char* p = line; *p != '\0'; ++p) {
        if (*p == '\n') {
            column = 0;
        } else if (++column >= columns) {
            *p = '\0';
            return;
        }
    }
}

// The width may change at any time (a window resized), so it is asked afresh
// at each refresh; 0 when standard error cannot say.
static int terminal_columns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

namespace {

// The run's one clock, monotonic: a wall clock set back or forth meanwhile
// would show a negative time or a rate of nonsense.
timeval now_tv() {
    const std::int64_t ns = now_ns();
    return timeval{static_cast<time_t>(ns / 1'000'000'000), static_cast<suseconds_t>(ns % 1'000'000'000 / 1000)};
}

}  // namespace

void progress_start(TransferState& st) {
    st.starttime = now_tv();
    // An hour back, so that the first tick always shows the line.
    st.lasttime = st.starttime;
    st.lasttime.tv_sec -= 3600;
}

void progress_tick(TransferState& st, const Settings& settings, int currentfile) {
    if (settings.F_progress <= 0) return;
    st.stoptime = now_tv();
    if (progress_due(st.stoptime, st.lasttime)) do_progress(st, settings, currentfile);
}

namespace {

// "\r<line>\r" into `out`; returns its length.
std::size_t progress_text(char (&out)[statline_size + 2], TransferState& st,
                          const Settings& settings, int currentfile) {
    st.lasttime = st.stoptime;
    const ProgressView view{currentfile, settings.totalfiles, st.datasize, st.filesize,
                            tv_sub(st.stoptime, st.starttime), st.resumed_from};
    char statline[statline_size];
    // A line wider than the terminal would wrap, and each refresh would then
    // leave a row behind instead of overwriting the last.
    fit_statline(statline, view, terminal_columns());
    const std::size_t n = std::strlen(statline);
    out[0] = '\r';
    std::memcpy(out + 1, statline, n);
    out[n + 1] = '\r';
    return n + 2;
}

}  // namespace

void progress_finish(TransferState& st, const Settings& settings, int currentfile, Log& log) {
    if (settings.F_progress <= 0) return;
    st.stoptime = now_tv();
    if (log.live()) return do_progress(st, settings, currentfile);
    char out[statline_size + 2];
    log.progress(std::string_view(out, progress_text(out, st, settings, currentfile)));
}

void do_progress(TransferState& st, const Settings& settings, int currentfile) {
    char out[statline_size + 2];
    show_progress(std::string_view(out, progress_text(out, st, settings, currentfile)));
}

}  // namespace fetch
