#include "fetch/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fetch/xio.h"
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

void format_statline(char (&line)[statline_size], const ProgressView& v) {
    // snprintf never writes past the buffer, so an absurd value only shortens the line.
    int len = 0;
    auto add = [&](const char* fmt, auto... args) {
        if (len >= statline_size - 1) return;
        const int w = std::snprintf(line + len, statline_size - len, fmt, args...);
        if (w > 0) len = std::min(len + w, statline_size - 1);
    };
    add("%d/%d ", v.currentfile, v.totalfiles);
    add("%6lld", static_cast<long long>(v.datasize));
    if (v.filesize != 0) add("/%lld", static_cast<long long>(v.filesize));
    add("%s", " bytes transferred in ");
    if (v.elapsed.tv_sec == 0 && v.elapsed.tv_usec == 0) {
        add("%s", "0.0 seconds!\n");
    } else {
        const double s = static_cast<double>(v.elapsed.tv_sec) +
                         static_cast<double>(v.elapsed.tv_usec) / 1000000.0;
        const double r = static_cast<double>(v.datasize) / 1024.0 / s;
        if (r > 1000.0) add("%0.2f seconds (%0.2f mB/sec).", s, r / 1000.0);
        else add("%0.2f seconds (%0.2f kB/sec).", s, r);
    }
    if (len < statline_width) {
        std::memset(line + len, ' ', static_cast<std::size_t>(statline_width - len));
        len = statline_width;
    }
    line[len] = '\0';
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

void progress_start(TransferState& st) {
    gettimeofday(&st.starttime, nullptr);
    // An hour back, so that the first tick always shows the line.
    st.lasttime = st.starttime;
    st.lasttime.tv_sec -= 3600;
}

void progress_tick(TransferState& st, const Settings& settings, int currentfile) {
    if (settings.F_progress <= 0) return;
    gettimeofday(&st.stoptime, nullptr);
    if (progress_due(st.stoptime, st.lasttime)) do_progress(st, settings, currentfile);
}

namespace {

// "\r<line>\r" into `out`; returns its length.
std::size_t progress_text(char (&out)[statline_size + 2], TransferState& st,
                          const Settings& settings, int currentfile) {
    st.lasttime = st.stoptime;
    const ProgressView view{currentfile, settings.totalfiles, st.datasize, st.filesize,
                            tv_sub(st.stoptime, st.starttime)};
    char statline[statline_size];
    format_statline(statline, view);
    // A line wider than the terminal would wrap, and each refresh would then
    // leave a row behind instead of overwriting the last.
    cut_statline(statline, terminal_columns());
    const std::size_t n = std::strlen(statline);
    out[0] = '\r';
    std::memcpy(out + 1, statline, n);
    out[n + 1] = '\r';
    return n + 2;
}

}  // namespace

void progress_finish(TransferState& st, const Settings& settings, int currentfile, Log& log) {
    if (settings.F_progress <= 0) return;
    gettimeofday(&st.stoptime, nullptr);
    if (log.live()) return do_progress(st, settings, currentfile);
    char out[statline_size + 2];
    log.err(std::string_view(out, progress_text(out, st, settings, currentfile)));
}

void do_progress(TransferState& st, const Settings& settings, int currentfile) {
    char out[statline_size + 2];
    // One write per refresh, so the terminal never shows half a line.
    xwrite(STDERR_FILENO, out, progress_text(out, st, settings, currentfile));
}

}  // namespace fetch
