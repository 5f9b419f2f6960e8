// The IPv4 loopback address with a port, and a listener on a free one, for
// the tests' own socket code.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}

// A socket listening on a loopback port the system picks (flags as socket() takes them besides
// SOCK_CLOEXEC, such as SOCK_NONBLOCK), and that port; -1 and port 0 when the system refuses.
inline int ListenOnLoopback(int& port, int backlog, int flags = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        port = 0;
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}
