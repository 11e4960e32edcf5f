// OpenSSL loaded on demand, the run's TLS sessions, and the TLS stage over
// them.

#include "fetch/net/tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>

namespace fetch {

namespace {

// OpenSSL, loaded at the run's first TLS connection: linking it would cost
// every run, HTTPS or not, a megabyte and a half of memory for its
// relocations. Each pointer has the type of the function it is named for.
struct Library {
#define PLUMFETCH_TLS_FUNCTIONS(X)                                                                  \
    X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_ctrl) X(SSL_CTX_set_default_verify_paths)        \
    X(SSL_CTX_set_verify) X(SSL_CTX_sess_set_new_cb) X(SSL_SESSION_free) X(SSL_SESSION_dup)        \
    X(SSL_new) X(SSL_free) X(SSL_set_fd) X(SSL_ctrl) X(SSL_get0_param) X(SSL_set1_host)            \
    X(SSL_set_session) X(SSL_set_connect_state) X(SSL_do_handshake) X(SSL_get_error)              \
    X(SSL_get_verify_result) X(SSL_set_shutdown) X(SSL_read_ex) X(SSL_write_ex) X(SSL_has_pending) \
    X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_verify_cert_error_string) X(ERR_clear_error)         \
    X(ERR_peek_last_error) X(ERR_reason_error_string) X(SSL_set_alpn_protos) X(SSL_get0_alpn_selected)
#define PLUMFETCH_TLS_POINTER(name) decltype(&::name) name = nullptr;
    PLUMFETCH_TLS_FUNCTIONS(PLUMFETCH_TLS_POINTER)
#undef PLUMFETCH_TLS_POINTER
};
Library lib;

// Loads the library once; false, with `why`, when it cannot be.
bool load(TlsError& why) {
    static bool loaded = false;
    if (loaded) return true;
    void* handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        why.text = std::string("TLS set-up failed: ") + dlerror() + "\n";
        return false;
    }
    // The library's dependencies (libcrypto) are searched too.
#define PLUMFETCH_TLS_LOAD(name)                                                 \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));        \
    if (lib.name == nullptr) {                                                   \
        why.text = "TLS set-up failed: libssl.so.3 has no " #name "\n";          \
        return false;                                                            \
    }
    PLUMFETCH_TLS_FUNCTIONS(PLUMFETCH_TLS_LOAD)
#undef PLUMFETCH_TLS_LOAD
    loaded = true;
    return true;
}

// The run's one context, made at its first TLS connection, and the
// sessions the server gave: every connection of a run goes to the same
// server, and resuming a session spares it a signature and the client the
// certificate's checks. A TLS 1.3 ticket is for one connection (OpenSSL
// takes one that served a handshake out of use), so each new connection
// takes a ticket no other has used; when none is left, it offers a copy of
// the newest again, which most servers take. Plain arrays, which no
// destructor empties: the sessions live as long as the process.
SSL_CTX* context = nullptr;
constexpr std::size_t most_unused = 64;
SSL_SESSION* unused[most_unused];  // oldest first
std::size_t unused_count = 0;
SSL_SESSION* newest = nullptr;     // a copy of the newest, never offered itself

int keep_session(SSL*, SSL_SESSION* session) {
    if (newest != nullptr) lib.SSL_SESSION_free(newest);
    newest = lib.SSL_SESSION_dup(session);
    if (unused_count == most_unused) {
        lib.SSL_SESSION_free(unused[0]);
        std::copy(unused + 1, unused + most_unused, unused);
        --unused_count;
    }
    unused[unused_count++] = session;
    return 1;  // the session is ours now
}

// The session a new connection offers, or null; the caller frees it.
SSL_SESSION* session_to_offer() {
    if (unused_count > 0) return unused[--unused_count];
    return newest != nullptr ? lib.SSL_SESSION_dup(newest) : nullptr;
}

std::string openssl_reason() {
    const unsigned long e = lib.ERR_peek_last_error();
    const char* reason = e != 0 ? lib.ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

SSL_CTX* make_context(TlsError& why) {
    SSL_CTX* ctx = lib.SSL_CTX_new(lib.TLS_client_method());
    if (ctx == nullptr) {
        why.text = "TLS set-up failed: " + openssl_reason() + "\n";
        return nullptr;
    }
    lib.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR move.
    lib.SSL_CTX_set_default_verify_paths(ctx);
    lib.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    lib.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                     nullptr);
    // Reading whole records and what follows them at once halves the
    // reads of a big body.
    lib.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    lib.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE,
                     nullptr);
    lib.SSL_CTX_sess_set_new_cb(ctx, keep_session);
    return ctx;
}

bool is_address(const std::string& host) {
    in6_addr six{};
    in_addr four{};
    return inet_pton(AF_INET6, host.c_str(), &six) == 1 || inet_pton(AF_INET, host.c_str(), &four) == 1;
}

// A close without close_notify: the caller tells whether that cut a body
// short, from what it knows of the body's end.
bool unexpected_eof(int e) {
    return e == SSL_ERROR_SSL && ERR_GET_REASON(lib.ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// What SSL_get_error's `e` means, as the caller waits on it or reports it.
TlsWait judge(int e, TlsError& why) {
    if (e == SSL_ERROR_WANT_READ) return TlsWait::read;
    if (e == SSL_ERROR_WANT_WRITE) return TlsWait::write;
    if (e == SSL_ERROR_SYSCALL) {
        why.peer_left = true;
        why.err = errno != 0 ? errno : ECONNRESET;
        return TlsWait::failed;
    }
    if (e == SSL_ERROR_ZERO_RETURN || unexpected_eof(e)) {
        why.peer_left = true;
        why.err = ENODATA;
        return TlsWait::failed;
    }
    why.text = openssl_reason();
    return TlsWait::failed;
}

// A read or write that did not go through, as read() and write() tell it:
// -1 with errno EAGAIN while it waits for `wait`, another errno when failed.
ssize_t not_done(int e, TlsWait& wait) {
    TlsError why;
    wait = judge(e, why);
    errno = wait != TlsWait::failed ? EAGAIN : why.err != 0 ? why.err : EPROTO;
    return -1;
}

}  // namespace

Cause certificate_cause(long verify) {
    switch (verify) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return Cause::certificate_issuer;
        case X509_V_ERR_HOSTNAME_MISMATCH:
            return Cause::certificate_name;
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return Cause::certificate_address;
        default:
            return Cause::certificate;
    }
}

SSL* tls_open(int sock, const Origin& origin, bool h2, TlsError& why) {
    if (!load(why)) return nullptr;
    if (context == nullptr && (context = make_context(why)) == nullptr) return nullptr;
    lib.ERR_clear_error();
    SSL* ssl = lib.SSL_new(context);
    if (ssl == nullptr || lib.SSL_set_fd(ssl, sock) != 1) {
        why.text = "TLS set-up failed: " + openssl_reason() + "\n";
        if (ssl != nullptr) lib.SSL_free(ssl);
        return nullptr;
    }
    const char* host = origin.host.c_str();
    if (is_address(origin.host)) {
        // An address is checked against the certificate's addresses, and is
        // never sent as a server name.
        lib.X509_VERIFY_PARAM_set1_ip_asc(lib.SSL_get0_param(ssl), host);
    } else {
        lib.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host));
        lib.SSL_set1_host(ssl, host);
    }
    if (SSL_SESSION* offer = session_to_offer()) {
        lib.SSL_set_session(ssl, offer);  // which holds it from now on
        lib.SSL_SESSION_free(offer);
    }
    // HTTP/2 first: one connection then carries many files at once.
    static constexpr unsigned char protocols[] = "\x02h2\x08http/1.1";
    if (h2) lib.SSL_set_alpn_protos(ssl, protocols, sizeof protocols - 1);
    lib.SSL_set_connect_state(ssl);
    return ssl;
}

void tls_free(SSL* ssl, bool whole) {
    // Freed without a shutdown, a connection makes OpenSSL take its session
    // for a failed one, and no later connection resumes it. The server has
    // closed a whole answer's connection already: nothing is sent.
    if (whole) lib.SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    lib.SSL_free(ssl);
}

TlsWait tls_handshake(SSL* ssl, TlsError& why) {
    lib.ERR_clear_error();
    errno = 0;
    const int ret = lib.SSL_do_handshake(ssl);
    if (ret == 1) return TlsWait::none;
    const TlsWait wait = judge(lib.SSL_get_error(ssl, ret), why);
    if (wait != TlsWait::failed) return wait;
    const long verified = lib.SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        why.peer_left = false;
        why.err = 0;
        why.certificate = true;
        why.verify = verified;
        why.text = std::string("certificate verify failed: ") + lib.X509_verify_cert_error_string(verified) + "\n";
    } else if (!why.peer_left) {
        why.text = "TLS handshake failed: " + why.text + "\n";
    }
    return wait;
}

ssize_t tls_read(SSL* ssl, char* buf, std::size_t n, bool& clean, TlsWait& wait) {
    lib.ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int ret = lib.SSL_read_ex(ssl, buf, n, &got);
    if (ret == 1) {
        wait = TlsWait::none;
        return static_cast<ssize_t>(got);
    }
    const int e = lib.SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_ZERO_RETURN) {
        clean = true;
        return 0;
    }
    if (unexpected_eof(e)) {
        clean = false;
        return 0;
    }
    return not_done(e, wait);
}

ssize_t tls_write(SSL* ssl, const char* buf, std::size_t n, TlsWait& wait) {
    lib.ERR_clear_error();
    errno = 0;
    std::size_t put = 0;
    const int ret = lib.SSL_write_ex(ssl, buf, n, &put);
    if (ret == 1) {
        wait = TlsWait::none;
        return static_cast<ssize_t>(put);
    }
    return not_done(lib.SSL_get_error(ssl, ret), wait);
}

bool tls_pending(SSL* ssl) { return lib.SSL_has_pending(ssl) == 1; }

bool tls_h2(SSL* ssl) {
    const unsigned char* name = nullptr;
    unsigned int len = 0;
    lib.SSL_get0_alpn_selected(ssl, &name, &len);
    return len == 2 && name[0] == 'h' && name[1] == '2';
}

}  // namespace fetch

namespace fetch {

Setup Tls::open(int sock, const Origin& origin, bool h2) {
    cut_ = drained_ = false;
    want_ = TlsWait::none;
    failure_ = Outcome{};
    TlsError why;
    ssl_ = tls_open(sock, origin, h2, why);
    if (ssl_ == nullptr) {
        failure_ = network_failure(0, why.text);
        return Setup::failed;
    }
    return connect();
}

Setup Tls::connect() {
    TlsError why;
    want_ = tls_handshake(ssl_, why);
    if (want_ == TlsWait::none) return Setup::ready;
    if (want_ != TlsWait::failed) return Setup::again;
    want_ = TlsWait::none;
    // A server that limits connections may close or reset one during the
    // handshake, as before an answer; a certificate that fails is final.
    failure_ = network_failure(why.err, why.peer_left ? "TLS handshake failed" : why.text, why.peer_left);
    if (why.certificate) {
        failure_.cause = certificate_cause(why.verify);
        failure_.rerun_helps = false;
    }
    return Setup::failed;
}

ssize_t Tls::send(const char* buf, std::size_t n) { return tls_write(ssl_, buf, n, want_); }

ssize_t Tls::recv(char* buf, std::size_t n) {
    bool clean = true;
    const ssize_t r = tls_read(ssl_, buf, n, clean, want_);
    if (r == 0) cut_ = !clean;
    drained_ = r < 0 && errno == EAGAIN;
    return r;
}

short Tls::wants(short usual) const {
    if (want_ == TlsWait::write) return POLLOUT;
    if (want_ == TlsWait::read) return POLLIN;
    return usual;
}

// Once a read has waited, what TLS holds is part of a record, which only
// the network can complete: the poll tells when.
bool Tls::pending() const { return ssl_ != nullptr && !drained_ && tls_pending(ssl_); }

void Tls::close(bool whole) {
    if (ssl_ != nullptr) tls_free(ssl_, whole);
    ssl_ = nullptr;
}

}  // namespace fetch
