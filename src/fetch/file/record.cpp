// The record kept with a part file: written, read, removed; and what an
// answer lets a part file keep.

#include "fetch/file/record.h"

#include <sys/xattr.h>

#include <charconv>

namespace fetch {

namespace {

// Most ranges a record lists: one per connection and the gaps between
// them, within the space one attribute may take.
constexpr std::size_t most_ranges = 160;

bool read_number(std::string_view text, std::int64_t& value) {
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    return err == std::errc() && end == text.data() + text.size() && value >= 0;
}

// "from-to from-to ...": every range not empty, in order, apart, within the file.
bool read_ranges(std::string_view text, std::int64_t complete, std::vector<Span>& held) {
    while (!text.empty()) {
        const std::size_t blank = text.find(' ');
        const std::string_view one = text.substr(0, blank);
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
        const std::size_t dash = one.find('-');
        Span s;
        if (dash == std::string_view::npos || !read_number(one.substr(0, dash), s.from) ||
            !read_number(one.substr(dash + 1), s.to)) {
            return false;
        }
        if (s.from >= s.to || s.to > complete || (!held.empty() && s.from <= held.back().to)) return false;
        if (held.size() == most_ranges) return false;
        held.push_back(s);
    }
    return !held.empty();
}

}  // namespace

// By name, the l* calls: a symlink at a part file's name is never followed,
// so that no record is read from, or taken off, a file outside the folder.
Kept read_kept(const char* name) {
    char value[max_validator + 32 + most_ranges * 42];
    const ssize_t n = lgetxattr(name, kept_attr, value, sizeof value);
    if (n <= 0) return {};
    std::string_view text(value, static_cast<std::size_t>(n));
    std::string_view ranges;
    if (const std::size_t line = text.find('\n'); line != std::string_view::npos) {
        ranges = text.substr(line + 1);
        text = text.substr(0, line);
    }
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return {};
    Kept kept;
    const std::string_view length = text.substr(0, blank);
    if (length != "-" && !read_number(length, kept.complete)) return {};
    // Ranges only make sense within a known length.
    if (ranges.data() != nullptr && (kept.complete < 0 || !read_ranges(ranges, kept.complete, kept.held))) {
        return {};
    }
    text.remove_prefix(blank + 1);
    // It goes into a request line: take only what the header scan would keep.
    if (!sendable(text)) return {};
    kept.validator = text;
    return kept;
}

void keep(int fd, const Kept& kept) {
    std::string value =
        (kept.complete >= 0 ? std::to_string(kept.complete) : std::string("-")) + " " + kept.validator;
    if (kept.held.size() > most_ranges) {
        // Nothing rather than a value that would vouch for the wrong bytes.
        drop_kept(fd);
        return;
    }
    if (!kept.held.empty()) {
        value += '\n';
        for (const Span& s : kept.held) {
            value.append(std::to_string(s.from)).append("-").append(std::to_string(s.to)).append(" ");
        }
        value.pop_back();
    }
    if (fsetxattr(fd, kept_attr, value.data(), value.size(), 0) != 0) drop_kept(fd);
}

void drop_kept(int fd) { (void)fremovexattr(fd, kept_attr); }

void drop_kept(const char* name) { (void)lremovexattr(name, kept_attr); }

const char* why_unkept(const HeaderInfo& h) {
    std::int64_t modified = 0;
    std::int64_t date = 0;
    if (h.last_modified.empty() || !parse_http_date(h.last_modified, modified) || !parse_http_date(h.date, date)) {
        return "its answer had no Last-Modified and Date to vouch for its bytes";
    }
    return "its file had changed less than a minute before it was sent, too new to trust";
}

Kept kept_for(const HeaderInfo& h) {
    std::int64_t modified = 0;
    std::int64_t date = 0;
    if (h.last_modified.empty() || !parse_http_date(h.last_modified, modified) ||
        !parse_http_date(h.date, date) || date - modified < strong_after) {
        return {};
    }
    Kept kept;
    kept.validator = h.last_modified;
    if (h.has_length && h.chunked_lines == 0) kept.complete = h.content_length;
    return kept;
}

}  // namespace fetch
