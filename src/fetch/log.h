#pragma once

// One turn's messages, held until its turn and written in order then, so
// that many transfers print what one at a time would.

#include <cstddef>
#include <string>
#include <string_view>

namespace fetch {

/// One turn's messages to standard output and standard error, in the order
/// they were made. A transfer that runs ahead of its turn holds them; at its
/// turn they are written out and later ones go straight through, so that a
/// run prints what a run of one transfer at a time prints.
class Log {
 public:
    void out(std::string_view text);               // standard output, flushed
    void err(std::string_view text);               // standard error
    void progress(std::string_view text);          // a progress line, "\r<line>\r", to standard error
    void errf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void perror(const char* what);                 // perror form, from errno
    void perror_shown(const char* name);           // the same for a file's name

    /// Writes what is held; from now on every message is written at once.
    void go_live();
    bool live() const { return live_; }

    /// Where the held messages end now; cut() drops what came after.
    std::size_t mark() const { return held_.size(); }
    void cut(std::size_t at) {
        if (!live_ && at < held_.size()) held_.resize(at);
    }

    /// Forgets everything: the log of the next turn.
    void reset() {
        live_ = false;
        held_.clear();
    }

 private:
    void add(char stream, std::string_view text);

    bool live_ = false;
    std::string held_;  // records: a stream letter, the length as 4 bytes, the text
};

/// Writes a progress line ("\r<line>\r") to standard error at once, in one
/// write, so that the terminal never shows half a line. Until a line feed
/// ends its row, a message written through a Log first begins a row of its
/// own, rather than landing on the line.
void show_progress(std::string_view text);

/// Ends the row a progress line holds, if one does, so that what is written
/// next begins a row of its own.
void end_progress_row();

}  // namespace fetch
