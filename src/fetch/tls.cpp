#include "fetch/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

namespace fetch {

namespace {

// The run's one context, made at its first TLS connection, and the newest
// session the server offered: every connection of a run goes to the same
// server, and resuming a session spares it the certificate's checks.
SSL_CTX* context = nullptr;
SSL_SESSION* newest = nullptr;

int keep_session(SSL*, SSL_SESSION* session) {
    if (newest != nullptr) SSL_SESSION_free(newest);
    newest = session;
    return 1;  // the session is ours now
}

std::string openssl_reason() {
    const unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

SSL_CTX* make_context(TlsError& why) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        why.text = "TLS set-up failed: " + openssl_reason() + "\n";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR move.
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reading whole records and what follows them at once halves the
    // reads of a big body.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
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
    return e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// What SSL_get_error says of a call that returned `ret`, as the caller
// waits on it or reports it.
TlsWait judge(SSL* ssl, int ret, TlsError& why) {
    const int e = SSL_get_error(ssl, ret);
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

}  // namespace

SSL* tls_open(int sock, const Origin& origin, TlsError& why) {
    if (context == nullptr && (context = make_context(why)) == nullptr) return nullptr;
    ERR_clear_error();
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1) {
        why.text = "TLS set-up failed: " + openssl_reason() + "\n";
        if (ssl != nullptr) SSL_free(ssl);
        return nullptr;
    }
    const char* host = origin.host.c_str();
    if (is_address(origin.host)) {
        // An address is checked against the certificate's addresses, and is
        // never sent as a server name.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    } else {
        SSL_set_tlsext_host_name(ssl, host);
        SSL_set1_host(ssl, host);
    }
    if (newest != nullptr) SSL_set_session(ssl, newest);
    SSL_set_connect_state(ssl);
    return ssl;
}

void tls_free(SSL* ssl) { SSL_free(ssl); }

TlsWait tls_handshake(SSL* ssl, TlsError& why) {
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_do_handshake(ssl);
    if (ret == 1) return TlsWait::none;
    const TlsWait wait = judge(ssl, ret, why);
    if (wait != TlsWait::failed) return wait;
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        why.peer_left = false;
        why.certificate = true;
        why.err = 0;
        why.text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified) + "\n";
    } else if (!why.peer_left) {
        why.text = "TLS handshake failed: " + why.text + "\n";
    }
    return wait;
}

ssize_t tls_read(SSL* ssl, char* buf, std::size_t n, bool& clean, TlsWait& wait) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int ret = SSL_read_ex(ssl, buf, n, &got);
    if (ret == 1) {
        wait = TlsWait::none;
        return static_cast<ssize_t>(got);
    }
    const int e = SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_ZERO_RETURN) {
        clean = true;
        return 0;
    }
    if (unexpected_eof(e)) {
        clean = false;
        return 0;
    }
    TlsError why;
    wait = judge(ssl, ret, why);
    if (wait != TlsWait::failed) {
        errno = EAGAIN;
    } else {
        errno = why.err != 0 ? why.err : EPROTO;
    }
    return -1;
}

ssize_t tls_write(SSL* ssl, const char* buf, std::size_t n, TlsWait& wait) {
    ERR_clear_error();
    errno = 0;
    std::size_t put = 0;
    const int ret = SSL_write_ex(ssl, buf, n, &put);
    if (ret == 1) {
        wait = TlsWait::none;
        return static_cast<ssize_t>(put);
    }
    TlsError why;
    wait = judge(ssl, ret, why);
    if (wait != TlsWait::failed) {
        errno = EAGAIN;
    } else {
        errno = why.err != 0 ? why.err : EPROTO;
    }
    return -1;
}

bool tls_pending(SSL* ssl) { return SSL_has_pending(ssl) == 1; }

}  // namespace fetch
