/*
 * Answers one request for a file held in memory, choosing between the whole body, one range of it
 * and a 416. The call operator parses Range into a half-open span, lets If-Range decide whether
 * that span may be used, and hands over to whole or range. Both build their reply through sent,
 * which alone decides how the bytes are paced.
 */
#include "support/static_file.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <utility>

namespace testsupport {

namespace {

using Span = std::pair<std::size_t, std::size_t>;  // from, to (not included)

// The bytes "bytes=A-" or "bytes=A-B" names, within a file of `size`; none
// for any other value.
std::optional<Span> range_of(const std::string& value, std::size_t size) {
    // field_of yields "(none)" for an absent header; it fails this match too, so a plain request
    // gets the whole file.
    static const std::regex form(R"(bytes=(\d+)-(\d*))");
    std::smatch m;
    if (!std::regex_match(value, m, form)) return std::nullopt;
    const std::size_t from = std::stoull(m.str(1));
    if (m.length(2) == 0) return Span{from, size};
    const std::size_t last = std::stoull(m.str(2));
    if (last < from) return std::nullopt;
    // The header's last byte is inclusive, the span's end is not: with size 10, "bytes=4-6" gives
    // {4, 7} and "bytes=4-99" gives {4, 10}.
    return Span{from, std::min(last + 1, size)};
}

std::string dated(const StaticFile& f) {
    std::string fields;
    if (!f.last_modified.empty()) fields += "Last-Modified: " + f.last_modified + "\r\n";
    if (!f.date.empty()) fields += "Date: " + f.date + "\r\n";
    return fields;
}

// `head`, then the body's bytes [from, to) at the file's pace.
Reply sent(const StaticFile& f, const std::string& head, std::size_t from, std::size_t to) {
    // A piece of 0 has to leave here, since the loop below would never advance with it.
    if (f.piece == 0) return Reply::Bytes(head + f.body.substr(from, to - from));
    Reply r{{Step::Send(head)}};
    for (std::size_t at = from; at < to; at += f.piece) {
        r.steps.push_back(Step::Send(f.body.substr(at, std::min(f.piece, to - at))));
        if (f.pause_ms > 0) r.steps.push_back(Step::Pause(f.pause_ms));
    }
    r.steps.push_back(Step::Close());
    return r;
}

}  // namespace

Reply StaticFile::operator()(const std::string& request) const {
    const std::optional<Span> asked = range_of(field_of(request, "Range"), body.size());
    const std::string names = field_of(request, "If-Range");
    // An empty last_modified matches no If-Range, so a request that sends one then gets the whole
    // file.
    const bool same = names == "(none)" ? !if_range_required : !last_modified.empty() && names == last_modified;
    if (!asked || !same) return whole();
    return range(asked->first, asked->second);
}

std::string StaticFile::head() const {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + dated(*this) + "\r\n";
}

Reply StaticFile::whole() const { return sent(*this, head(), 0, body.size()); }

Reply StaticFile::range(std::size_t from, std::size_t to) const {
    const std::string size = std::to_string(body.size());
    if (from >= body.size()) {
        return Reply::Bytes("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + size + "\r\n\r\n");
    }
    // The 416 above guarantees from + 1 <= size, which std::clamp needs of its bounds. With size
    // 10, from 4 and to 99, to becomes 10: six bytes, sent as "bytes 4-9/10".
    to = std::clamp(to, from + 1, body.size());
    return sent(*this,
                partial_status + "\r\nContent-Length: " + std::to_string(to - from) + "\r\nContent-Range: bytes " +
                    std::to_string(from) + "-" + std::to_string(to - 1) + "/" + size + "\r\n" + dated(*this) +
                    "\r\n",
                from, to);
}

}  // namespace testsupport
