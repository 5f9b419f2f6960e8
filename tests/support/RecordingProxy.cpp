/*
 * Pairs each accepted client with a new connection to the target port and copies bytes between the
 * two, logging each direction. One acceptor thread makes the pairs and starts a relay thread for
 * each. Relays only shut sockets down; paired sockets are closed in the destructor, after the
 * threads that use them have ended. The mutex guards the two logs, which may be read while traffic
 * flows.
 */
#include "RecordingProxy.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

RecordingProxy::RecordingProxy(int targetPort) : m_targetPort(targetPort) {
    m_listener = ListenOnLoopback(m_port, 16);
    m_acceptor = std::thread([this] {
        while (!m_stopping) {
            pollfd fd{m_listener, POLLIN, 0};
            // The 50 ms limit lets the loop see m_stopping even when no client comes.
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target = Loopback(m_targetPort);
            if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            // Without this, small pieces could be held back until earlier ones are acknowledged.
            const int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(m_mutex);
            m_sockets.push_back(client);
            m_sockets.push_back(server);
            m_relays.emplace_back([this, client, server] { Relay(client, server); });
        }
    });
}

RecordingProxy::~RecordingProxy() {
    // The acceptor ends first, so that the lists stop growing. Shutting the sockets down then
    // wakes relays from their unlimited poll, and closing waits for the joins so that no relay
    // uses a descriptor number already given to something else.
    m_stopping = true;
    m_acceptor.join();
    for (int socket : m_sockets)
        ::shutdown(socket, SHUT_RDWR);
    for (std::thread& relay : m_relays)
        relay.join();
    for (int socket : m_sockets)
        ::close(socket);
    ::close(m_listener);
}

void RecordingProxy::Relay(int client, int server) {
    // Index 0 is the client and 1 the server, so 1 - side is the opposite end.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        if (::poll(fds, 2, -1) <= 0)
            return;
        for (int side = 0; side < 2; ++side) {
            // Hang-ups and errors go to recv as well, since its result of 0 or -1 is what ends the
            // relay.
            if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // One side went: the other is told, as a relay would.
                ::shutdown(fds[1 - side].fd, SHUT_RDWR);
                return;
            }
            {
                // Logged before it is forwarded, so bytes the receiver has seen are already in the
                // record.
                std::lock_guard lock(m_mutex);
                (side == 0 ? m_clientBytes : m_serverBytes).append(buffer, got);
            }
            ::send(fds[1 - side].fd, buffer, size_t(got), MSG_NOSIGNAL);
        }
    }
}

QByteArray RecordingProxy::ClientBytes() const {
    std::lock_guard lock(m_mutex);
    return m_clientBytes;
}

QByteArray RecordingProxy::ServerBytes() const {
    std::lock_guard lock(m_mutex);
    return m_serverBytes;
}
