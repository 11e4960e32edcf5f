#pragma once

// The TLS stage: OpenSSL, loaded at the run's first TLS connection, driven
// without waiting over a socket the stages below have set up.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "fetch/values.h"
#include "fetch/net/tcp.h"
#include "fetch/outcome.h"

using SSL = struct ssl_st;

namespace fetch {

/// What a TLS call needs before it can go on, or how it ended.
enum class TlsWait {
    none,    // done: the call did what it could
    read,    // the connection must become readable
    write,   // the connection must become writable
    failed,  // see the text and errno it left
};

/// Why a TLS call failed, as the run reports it.
struct TlsError {
    bool peer_left = false;  // the server closed or reset the connection
    int err = 0;             // errno of a failed system call, or 0
    std::string text;        // what went wrong
    bool certificate = false;  // the server's certificate could not be verified
    long verify = 0;           // then OpenSSL's X509_V_ERR_ code for why
};

/// What a certificate that failed with OpenSSL's X509_V_ERR_ code `verify`
/// was about, as the driver's advice tells it apart.
Cause certificate_cause(long verify);

/// Makes a client connection over `sock` to `origin`'s host: TLS 1.2 or
/// later, its chain verified against the system's trust store and its name
/// (or address) against the host. Sessions are resumed across the run's
/// connections. Null, with `why`, when it cannot be set up.
/// `h2`: HTTP/2 is offered by ALPN before HTTP/1.1.
SSL* tls_open(int sock, const Origin& origin, bool h2, TlsError& why);

/// Closes the connection's TLS state (not the socket); `whole`: its answer
/// was read to the end, and its session may be resumed.
void tls_free(SSL* ssl, bool whole = false);

/// Takes the handshake as far as it goes without waiting.
TlsWait tls_handshake(SSL* ssl, TlsError& why);

/// Reads up to `n` bytes: the count read, 0 when the server has closed
/// (`clean` says whether it sent close_notify first), or -1 with `wait`
/// saying what to wait for, or failed with errno set.
ssize_t tls_read(SSL* ssl, char* buf, std::size_t n, bool& clean, TlsWait& wait);

/// Writes up to `n` bytes, as tls_read reads.
ssize_t tls_write(SSL* ssl, const char* buf, std::size_t n, TlsWait& wait);

/// True when bytes have been received and decrypted but not yet read: no
/// poll would report them.
bool tls_pending(SSL* ssl);

/// True when the handshake chose HTTP/2 by ALPN.
bool tls_h2(SSL* ssl);

/// The stage itself, over the socket of the TCP stage.
class Tls {
 public:
    /// Begins the handshake with `origin`'s host over `sock`; `h2`: HTTP/2
    /// is offered.
    Setup open(int sock, const Origin& origin, bool h2);
    Setup connect();                               // the handshake, as far as it goes
    ssize_t send(const char* buf, std::size_t n);  // as send(2)
    ssize_t recv(char* buf, std::size_t n);        // as read(2); 0 also for a close without close_notify
    /// The poll events it needs before it can go on; `usual` when none.
    short wants(short usual) const;
    /// Bytes decrypted already that no poll would report.
    bool pending() const;
    void close(bool whole);

    bool on() const { return ssl_ != nullptr; }
    bool cut() const { return cut_; }  // the server closed without close_notify
    bool h2() const { return ssl_ != nullptr && tls_h2(ssl_); }  // the server chose HTTP/2
    const Outcome& failure() const { return failure_; }

 private:
    SSL* ssl_ = nullptr;
    TlsWait want_ = TlsWait::none;  // what it waits for before it can go on
    bool cut_ = false;
    bool drained_ = false;  // its last read waited for the network: it holds no whole record
    Outcome failure_;
};

}  // namespace fetch
