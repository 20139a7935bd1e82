// The one way the tests pick a port for a listener they do not own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace rz::test {

/// A port that was free on 127.0.0.1 a moment ago: bound to port 0, read
/// back and closed again, so nothing listens there now. Another process may
/// take it before its user does (DaemonProcess starts again on another).
inline uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("free_port: no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!ok || a.sin_port == 0) throw std::runtime_error("free_port: no port on 127.0.0.1");
    return ntohs(a.sin_port);
}

}  // namespace rz::test
