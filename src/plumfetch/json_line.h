#pragma once

// One JSON object on one line, its members in the order they are added:
// what a report line needs (strings, whole numbers, decimals, true, false
// and null), and no more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plumfetch {

/// Appends `text` to `out` as a JSON string, quoted. Quotes, backslashes and
/// control bytes are escaped; UTF-8 is kept as it is, and each stretch of
/// bytes that is not UTF-8 becomes one U+FFFD, so that any bytes make valid
/// JSON.
void append_json_string(std::string& out, std::string_view text);

/// Appends `x` as a JSON number: its shortest form that reads back the same,
/// with ".0" when that is a whole number, as a decimal is told from a count.
void append_json_decimal(std::string& out, double x);

class JsonLine {
 public:
    JsonLine& add(std::string_view key, std::string_view text);
    JsonLine& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonLine& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
    JsonLine& add(std::string_view key, std::int64_t n);
    JsonLine& add(std::string_view key, int n) { return add(key, static_cast<std::int64_t>(n)); }
    JsonLine& add(std::string_view key, double x);
    JsonLine& add(std::string_view key, bool b);
    JsonLine& add(std::string_view key, std::nullptr_t);
    /// A value, or null.
    template <typename T>
    JsonLine& add(std::string_view key, const std::optional<T>& v) {
        return v ? add(key, *v) : add(key, nullptr);
    }

    /// The object, without a line feed.
    std::string text() const { return body_ + "}"; }

 private:
    std::string& key(std::string_view k);
    std::string body_ = "{";
};

}  // namespace plumfetch
