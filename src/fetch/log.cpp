// A turn's messages, held or written.

#include "fetch/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fetch/shown.h"
#include "fetch/xio.h"

namespace fetch {

namespace {

// True while the cursor is on a row that a progress line holds: the line
// ends in "\r", so a message would be written over it.
bool progress_row = false;

void write_through(char stream, std::string_view text) {
    if (stream == 'p') return show_progress(text);
    if (text.empty()) return;
    if (text.front() != '\n') end_progress_row();
    progress_row = false;
    if (stream == 'o') {
        std::fwrite(text.data(), 1, text.size(), stdout);
        // Flushed at once, so that the order with standard error holds and
        // nothing is lost when a signal ends the run.
        std::fflush(stdout);
    } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

}  // namespace

void show_progress(std::string_view text) {
    xwrite(STDERR_FILENO, text.data(), text.size());
    progress_row = true;
}

void end_progress_row() {
    if (!progress_row) return;
    progress_row = false;
    xwrite(STDERR_FILENO, "\n", 1);
}

void Log::add(char stream, std::string_view text) {
    if (live_) return write_through(stream, text);
    const auto len = static_cast<std::uint32_t>(text.size());
    held_.push_back(stream);
    held_.append(reinterpret_cast<const char*>(&len), sizeof len);
    held_.append(text);
}

void Log::out(std::string_view text) { add('o', text); }

void Log::err(std::string_view text) { add('e', text); }

void Log::progress(std::string_view text) { add('p', text); }

void Log::errf(const char* format, ...) {
    char text[1200];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) add('e', std::string_view(text, std::min(static_cast<std::size_t>(n), sizeof text - 1)));
}

void Log::perror(const char* what) {
    const int err = errno;
    std::string text(what);
    text.append(": ").append(std::strerror(err)).append("\n");
    add('e', text);
    errno = err;
}

void Log::perror_shown(const char* name) {
    const int err = errno;
    std::string text = shown(name);
    text.append(": ").append(std::strerror(err)).append("\n");
    add('e', text);
    errno = err;
}

void Log::go_live() {
    if (live_) return;
    live_ = true;
    for (std::size_t at = 0; at + 5 <= held_.size();) {
        std::uint32_t len = 0;
        std::memcpy(&len, held_.data() + at + 1, sizeof len);
        write_through(held_[at], std::string_view(held_.data() + at + 5, len));
        at += 5 + len;
    }
    held_.clear();
}

}  // namespace fetch
