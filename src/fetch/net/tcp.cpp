// The TCP stage: connect without waiting, and try the next address of the
// hop while none has taken a connection yet.

#include "fetch/net/tcp.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace fetch {

Setup Tcp::open(Route& route, const char* who) {
    route_ = &route;
    who_ = who;
    taken_ = false;
    failure_ = Outcome{};
    address_ = std::max(route.chosen, 0);
    return dial();
}

Setup Tcp::dial() {
    const Address& to = route_->addresses[static_cast<std::size_t>(address_)];
    fd_ = socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return failed(errno, "socket failed", false);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) {
        taken_ = true;
        if (route_->chosen < 0) route_->chosen = address_;
        return Setup::ready;
    }
    if (errno == EINPROGRESS || errno == EINTR) return Setup::again;
    return connect_failed(errno);
}

Setup Tcp::connect() {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY) return Setup::again;
    if (err != 0) return connect_failed(err);
    taken_ = true;
    if (route_->chosen < 0) route_->chosen = address_;
    return Setup::ready;
}

// Until an address has taken a connection, the next one in the resolver's
// order is tried; after that the run goes to the one that did.
Setup Tcp::connect_failed(int err) {
    const int next = route_->chosen >= 0 ? route_->chosen : address_ + 1;
    if (next != address_ && static_cast<std::size_t>(next) < route_->addresses.size()) {
        ::close(fd_);
        fd_ = -1;
        address_ = next;
        return dial();
    }
    return failed(err, "connect failed", true);
}

Setup Tcp::failed(int err, const char* what, bool turned_away) {
    failure_ = network_failure(err, std::string(who_) + what, turned_away);
    return Setup::failed;
}

ssize_t Tcp::send(const char* buf, std::size_t n) { return ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT); }

ssize_t Tcp::recv(char* buf, std::size_t n) { return read(fd_, buf, n); }

bool Tcp::acknowledged() const {
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return true;  // cannot tell: as if it were
    return queued == 0;
}

void Tcp::close(bool whole) {
    if (fd_ < 0) return;
    if (whole) shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace fetch
