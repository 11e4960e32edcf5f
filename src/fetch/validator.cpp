/*
 * Keeps a part file's validator and complete length in one extended attribute, as text: the
 * length, or "-" when unknown, a blank, then the validator. kept_for() decides from an answer's
 * headers what may be kept, keep() writes it, and read_kept() parses it back, giving a default
 * Kept for text that does not fit.
 */
#include "fetch/validator.h"

#include <sys/xattr.h>

#include <charconv>

namespace fetch {

Kept read_kept(const char* name) {
    // A value too long for this buffer makes getxattr fail, and so reads as none.
    char value[max_validator + 32];
    const ssize_t n = getxattr(name, kept_attr, value, sizeof value);
    if (n <= 0) return {};
    std::string_view text(value, static_cast<std::size_t>(n));
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return {};
    Kept kept;
    const std::string_view length = text.substr(0, blank);
    if (length != "-") {
        const auto [end, err] = std::from_chars(length.data(), length.data() + length.size(), kept.complete);
        // The whole field must be a number: "12x" stops early and an empty field fails, and either
        // one discards the validator too.
        if (err != std::errc() || end != length.data() + length.size() || kept.complete < 0) return {};
    }
    text.remove_prefix(blank + 1);
    // It goes into a request line: take only what the header scan would keep.
    if (!sendable(text)) return {};
    kept.validator = text;
    return kept;
}

void keep(int fd, const Kept& kept) {
    const std::string value =
        (kept.complete >= 0 ? std::to_string(kept.complete) : std::string("-")) + " " + kept.validator;
    if (fsetxattr(fd, kept_attr, value.data(), value.size(), 0) != 0) drop_kept(fd);
}

void drop_kept(int fd) { (void)fremovexattr(fd, kept_attr); }

void drop_kept(const char* name) { (void)removexattr(name, kept_attr); }

Kept kept_for(const HeaderInfo& h) {
    std::int64_t modified = 0;
    std::int64_t date = 0;
    // Both dates must parse before they are subtracted. A Last-Modified too close to Date is
    // refused, since the file could change again under the same stamp.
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
