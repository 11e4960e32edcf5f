// The CONNECT tunnel: its request, and the proxy's answer, read whole before
// the TLS stage above begins.

#include "fetch/net/tunnel.h"

#include <poll.h>

#include <cerrno>

#include "fetch/http/header.h"
#include "fetch/net/proxy.h"
#include "fetch/shown.h"

namespace fetch {

namespace {

// The most a proxy's answer to CONNECT may take: it holds a status line and
// a few header lines.
constexpr std::size_t most_answer = 16384;

std::string authority(const Origin& o) {
    const bool six = o.host.find(':') != std::string::npos;
    return (six ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
}

}  // namespace

std::string connect_request(const Route& route) {
    const std::string to = authority(route.archive);
    std::string req = "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n";
    if (!route.proxy.auth.empty()) req += "Proxy-Authorization: Basic " + route.proxy.auth + "\r\n";
    req += "User-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\n\r\n";
    return req;
}

TunnelAnswer read_tunnel_answer(std::string_view bytes) {
    TunnelAnswer a;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (bytes.size() >= most_answer) a.kind = TunnelAnswer::unreadable;
        return a;
    }
    a.length = end + 4;
    const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
    a.status = shown(line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1));
    if (line.substr(0, 5) != "HTTP/" || line.find(' ') == std::string_view::npos) {
        a.kind = TunnelAnswer::unreadable;
        return a;
    }
    a.kind = a.status.size() >= 3 && a.status[0] == '2' ? TunnelAnswer::open : TunnelAnswer::refused;
    return a;
}

Setup Tunnel::open(Tcp& tcp, const Route& route) {
    tcp_ = &tcp;
    route_ = &route;
    request_ = connect_request(route);
    sent_ = 0;
    answer_.clear();
    failure_ = Outcome{};
    return connect();
}

short Tunnel::wants() const { return sent_ < request_.size() ? POLLOUT : POLLIN; }

Setup Tunnel::connect() {
    while (sent_ < request_.size()) {
        const ssize_t n = tcp_->send(request_.data() + sent_, request_.size() - sent_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Setup::again;
        if (n < 0) return fail(errno, proxy_name(route_->proxy) + ": network write error", true);
        sent_ += static_cast<std::size_t>(n);
    }
    // The archive speaks only after the TLS stage's first message, so
    // nothing follows the proxy's answer until then.
    char buf[4096];
    for (;;) {
        const ssize_t n = tcp_->recv(buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Setup::again;
        if (n < 0) return fail(errno, proxy_name(route_->proxy) + ": network read error", true);
        if (n == 0) return fail(ENODATA, proxy_name(route_->proxy) + ": network read error", true);
        answer_.append(buf, static_cast<std::size_t>(n));
        const TunnelAnswer a = read_tunnel_answer(answer_);
        if (a.kind == TunnelAnswer::partial) continue;
        if (a.kind == TunnelAnswer::unreadable || (a.kind == TunnelAnswer::open && a.length != answer_.size())) {
            fail(0, proxy_name(route_->proxy) + " sent no answer to CONNECT that can be read\n", false);
            failure_.cause = Cause::proxy;
            return Setup::failed;
        }
        if (a.kind == TunnelAnswer::refused) {
            fail(0, proxy_name(route_->proxy) + " refused the tunnel to " + authority(route_->archive) + ": \"" + a.status +
                        "\"\n",
                 false);
            // A proxy that cannot reach the archive for the moment may
            // later; a refused login or a forbidden target stays refused.
            failure_.cause = Cause::proxy;
            failure_.rerun_helps = of_the_moment(std::string_view(a.status).substr(0, 3));
            return Setup::failed;
        }
        break;
    }
    return Setup::ready;
}

Setup Tunnel::fail(int err, const std::string& text, bool turned_away) {
    failure_ = network_failure(err, text, turned_away);
    return Setup::failed;
}

}  // namespace fetch
