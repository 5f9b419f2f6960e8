#include "PendingConnectPort.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

PendingConnectPort::PendingConnectPort() {
    m_listener = ListenOnLoopback(m_port, 0); // a queue of one
    if (m_listener < 0)
        throw std::runtime_error("no listener for a pending-connect port");
    sockaddr_in address = Loopback(m_port);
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
