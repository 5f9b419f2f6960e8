#include "PendingConnectPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

PendingConnectPort::PendingConnectPort() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 0) != 0 || // a queue of one
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no listener for a pending-connect port");
    m_port = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0)
            throw std::runtime_error("no socket to fill a pending-connect port's queue");
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        m_fillers.push_back(filler);
    }
    // The first filler takes the queue's place once its handshake completes; the later ones stay
    // pending as every connect to the port will.
    pollfd first{m_fillers.front(), POLLOUT, 0};
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (::poll(&first, 1, 5000) != 1 ||
        ::getsockopt(m_fillers.front(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0)
        throw std::runtime_error("a pending-connect port's queue did not fill");
}

PendingConnectPort::~PendingConnectPort() {
    for (int filler : m_fillers)
        ::close(filler);
    ::close(m_listener);
}
