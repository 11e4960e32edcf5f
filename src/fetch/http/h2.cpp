// An HTTP/2 client session over nghttp2, fed bytes and drained of bytes by
// the connection above: requests out, each stream's head and body in.

#include "fetch/http/h2.h"

#include <dlfcn.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fetch/http/request.h"

namespace fetch {

namespace {

// libnghttp2, loaded when an HTTPS run begins, as OpenSSL is: a
// plain run does not carry it, and a machine without it speaks HTTP/1.1.
// Each pointer has the type of the function it is named for.
struct Library {
#define PLUMFETCH_H2_FUNCTIONS(X)                                                                     \
    X(option_del) X(option_new) X(option_set_peer_max_concurrent_streams) X(session_callbacks_del)    \
    X(session_callbacks_new) X(session_callbacks_set_on_data_chunk_recv_callback)                     \
    X(session_callbacks_set_on_frame_recv_callback) X(session_callbacks_set_on_frame_send_callback)   \
    X(session_callbacks_set_on_header_callback) X(session_callbacks_set_on_stream_close_callback)     \
    X(session_check_request_allowed) X(session_client_new2) X(session_del)                            \
    X(session_get_remote_settings) X(session_mem_recv) X(session_mem_send)                            \
    X(session_set_local_window_size) X(session_terminate_session) X(session_want_read)                \
    X(session_want_write) X(submit_request) X(submit_rst_stream) X(submit_settings) X(http2_strerror)
#define PLUMFETCH_H2_POINTER(name) decltype(&::nghttp2_##name) name = nullptr;
    PLUMFETCH_H2_FUNCTIONS(PLUMFETCH_H2_POINTER)
#undef PLUMFETCH_H2_POINTER
};
Library lib;

// Fields of a head the run reads; the rest is not kept. A longer value is
// no real archive's and is left out: it could not be sent back anyway.
constexpr std::array<std::string_view, 6> kept_fields = {"content-length", "content-range", "content-type",
                                                          "last-modified", "date", "location"};
constexpr std::size_t longest_value = 256;
// Until the server's settings arrive, the streams it is taken to allow:
// what the protocol advises every server to allow at least.
constexpr std::uint32_t assumed_limit = 100;

// An error code as the protocol names it ("REFUSED_STREAM"), or its number.
std::string code_name(std::uint32_t code) {
    const std::string_view name = lib.http2_strerror(code);
    return name == "unknown" ? "error code " + std::to_string(code) : std::string(name);
}

nghttp2_nv field(std::string_view name, std::string_view value) {
    // nghttp2 copies both when the request is queued.
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Callbacks {
    static H2Session::Inbox* inbox_of(void* self, std::int32_t id) { return static_cast<H2Session*>(self)->inbox(id); }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        H2Session::Inbox* in = inbox_of(self, frame->hd.stream_id);
        if (in == nullptr || in->headed) return 0;  // a trailer, or a stream dropped
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            in->status.assign(v);
            return 0;
        }
        if (v.size() > longest_value || std::find(kept_fields.begin(), kept_fields.end(), n) == kept_fields.end()) {
            return 0;
        }
        // A line break in a value would make a field of its own in the head.
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return 0;
        in->fields.append(n).append(": ").append(v).append("\r\n");
        return 0;
    }

    static int frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
        auto* s = static_cast<H2Session*>(self);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            // Told before nghttp2 closes the streams above its last one.
            s->closing_ = s->gone_ = true;
            s->gone_last_ = frame->goaway.last_stream_id;
            s->gone_code_ = frame->goaway.error_code;
            return 0;
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        H2Session::Inbox* in = s->inbox(frame->hd.stream_id);
        if (in == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !in->headed) {
            // An interim answer (1xx) is followed by the real one.
            if (!in->status.empty() && in->status[0] == '1') {
                in->status.clear();
                in->fields.clear();
                return 0;
            }
            s->head_ended(*in);
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && in->headed) in->ended = true;
        return 0;
    }

    static int data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* self) {
        H2Session::Inbox* in = inbox_of(self, id);
        if (in != nullptr && in->headed) in->bytes.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    // What the session sends of its own accord: a reset of a stream still
    // held (one given up is forgotten before its reset goes) means its
    // answer broke HTTP/2; a GOAWAY with an error, the connection's bytes.
    static int sent(nghttp2_session*, const nghttp2_frame* frame, void* self) {
        auto* s = static_cast<H2Session*>(self);
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) s->broken_ = true;
        if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
        H2Session::Inbox* in = s->inbox(frame->hd.stream_id);
        if (in != nullptr && !in->ended) in->fault = H2Session::Fault::broken;
        return 0;
    }

    static int close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self) {
        auto* s = static_cast<H2Session*>(self);
        H2Session::Inbox* in = s->inbox(id);
        if (in == nullptr || in->ended) return 0;
        in->reset = true;
        in->code = code;
        // Above the last stream a GOAWAY says the server acts on, nghttp2
        // closes it: the server went away, it did not reset the stream.
        if (in->fault == H2Session::Fault::none) {
            in->fault = s->gone_ && id > s->gone_last_ ? H2Session::Fault::gone : H2Session::Fault::reset;
        }
        return 0;
    }
};

bool h2_available() {
    static const bool loaded = [] {
        void* handle = dlopen("libnghttp2.so.14", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        bool all = true;
#define PLUMFETCH_H2_LOAD(name)                                                              \
    lib.name = reinterpret_cast<decltype(&::nghttp2_##name)>(dlsym(handle, "nghttp2_" #name)); \
    all = all && lib.name != nullptr;
        PLUMFETCH_H2_FUNCTIONS(PLUMFETCH_H2_LOAD)
#undef PLUMFETCH_H2_LOAD
        return all;
    }();
    return loaded;
}

H2Session::~H2Session() {
    if (session_ != nullptr) lib.session_del(session_);
}

bool H2Session::start() {
    if (!h2_available()) return false;
    nghttp2_session_callbacks* callbacks = nullptr;
    if (lib.session_callbacks_new(&callbacks) != 0) return false;
    lib.session_callbacks_set_on_header_callback(callbacks, H2Callbacks::header);
    lib.session_callbacks_set_on_frame_recv_callback(callbacks, H2Callbacks::frame);
    lib.session_callbacks_set_on_frame_send_callback(callbacks, H2Callbacks::sent);
    lib.session_callbacks_set_on_data_chunk_recv_callback(callbacks, H2Callbacks::data);
    lib.session_callbacks_set_on_stream_close_callback(callbacks, H2Callbacks::close);
    nghttp2_option* option = nullptr;
    if (lib.option_new(&option) != 0) {
        lib.session_callbacks_del(callbacks);
        return false;
    }
    lib.option_set_peer_max_concurrent_streams(option, assumed_limit);
    const int made = lib.session_client_new2(&session_, callbacks, this, option);
    lib.option_del(option);
    lib.session_callbacks_del(callbacks);
    if (made != 0) {
        session_ = nullptr;
        return false;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(h2_stream_window)},
    };
    return lib.submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           lib.session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, h2_connection_window) == 0;
}

std::int32_t H2Session::ask(const Origin& origin, const char* path, const PartFile* resume) {
    if (closing_ || lib.session_check_request_allowed(session_) == 0) {
        closing_ = true;
        return -1;
    }
    std::string authority;
    append_authority(authority, origin, false);
    std::string range;
    std::vector<nghttp2_nv> nva = {
        field(":method", "GET"),
        field(":scheme", "https"),
        field(":authority", authority),
        field(":path", path),
        field("accept-encoding", "identity"),
        field("user-agent", "Mozilla/4.0 (compatible; webhaul 1.93)"),
    };
    if (resume != nullptr) {
        range.append("bytes=").append(std::to_string(resume->have)).append("-");
        if (resume->until >= 0) range.append(std::to_string(resume->until - 1));
        nva.push_back(field("range", range));
        nva.push_back(field("if-range", resume->validator));
    }
    const std::int32_t id = lib.submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0) return -1;
    inboxes_[id] = Inbox{};
    return id;
}

bool H2Session::feed(const char* data, std::size_t n) {
    const auto r = lib.session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    const bool broken = r < 0 || static_cast<std::size_t>(r) != n;
    if (broken || over()) {
        broken_ = broken_ || broken;
        lost();
        return false;
    }
    if (lib.session_check_request_allowed(session_) == 0) closing_ = true;
    return true;
}

std::string_view H2Session::output() {
    if (session_ == nullptr) return {};
    const std::uint8_t* data = nullptr;
    const auto n = lib.session_mem_send(session_, &data);
    if (n <= 0) {
        if (n < 0 || over()) lost();
        return {};
    }
    return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)};
}

void H2Session::goodbye() {
    closing_ = true;
    if (session_ == nullptr) return;
    lib.session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void H2Session::lost() {
    // After a GOAWAY, the streams it left to be answered that were not are
    // cut by the server going away.
    lost(broken_ ? Fault::broken : gone_ ? Fault::gone : Fault::lost);
}

void H2Session::lost(Fault fault) {
    closing_ = true;
    for (auto& [id, in] : inboxes_) {
        if (in.ended || in.reset) continue;
        in.reset = true;
        in.code = NGHTTP2_INTERNAL_ERROR;
        in.fault = fault;
    }
}

H2Session::Inbox* H2Session::inbox(std::int32_t id) {
    const auto it = inboxes_.find(id);
    return it == inboxes_.end() ? nullptr : &it->second;
}

const H2Session::Inbox* H2Session::inbox(std::int32_t id) const {
    const auto it = inboxes_.find(id);
    return it == inboxes_.end() ? nullptr : &it->second;
}

std::string H2Session::why(std::int32_t id) const {
    const Inbox* in = inbox(id);
    if (in == nullptr || !in->reset) return {};
    switch (in->fault) {
        case Fault::reset:
            return "stream reset by the server (" + code_name(in->code) + ")\n";
        case Fault::broken:
            return "answer broke HTTP/2\n";
        case Fault::gone:
            return "the server went away (GOAWAY " + code_name(gone_code_) + ")\n";
        case Fault::none:
        case Fault::lost:
            break;
    }
    return {};
}

void H2Session::drop(std::int32_t id) {
    const auto it = inboxes_.find(id);
    if (it == inboxes_.end()) return;
    if (!it->second.ended && !it->second.reset) {
        lib.submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    inboxes_.erase(it);
}

int H2Session::server_limit() const {
    const std::uint32_t limit =
        lib.session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return static_cast<int>(std::min<std::uint32_t>(limit, 1U << 20));
}

// A session that wants neither to read nor to write has ended: it met
// bytes that are no HTTP/2 and said so, or the server went away with
// nothing left to answer.
bool H2Session::over() const {
    return lib.session_want_read(session_) == 0 && lib.session_want_write(session_) == 0;
}

bool H2Session::wants_write() const { return session_ != nullptr && lib.session_want_write(session_) != 0; }

void H2Session::head_ended(Inbox& in) {
    in.headed = true;
    // The head as an HTTP/1.1 answer's would read: the status line, the
    // fields kept, the empty line.
    std::string head;
    head.reserve(16 + in.fields.size());
    head.append("HTTP/2 ").append(in.status).append("\r\n").append(in.fields).append("\r\n");
    in.bytes.insert(0, head);
    in.status.clear();
    in.fields.clear();
    in.fields.shrink_to_fit();
}

}  // namespace fetch
