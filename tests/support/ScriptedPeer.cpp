/*
 * Accepts connections on a loopback port and runs a copy of the script for each on a thread of its
 * own, hanging up when the script returns. The socket and worker lists need no lock: the acceptor
 * alone changes them, and the destructor reads them after joining it. Scripts use the static
 * helpers to read a frame, write in pieces or wait for a close.
 */
#include "ScriptedPeer.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedPeer::ScriptedPeer(Script script) {
    m_listener = ListenOnLoopback(m_port, 16);
    m_acceptor = std::thread([this, script = std::move(script)] {
        while (!m_stopping) {
            pollfd fd{m_listener, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            const int socket = ::accept(m_listener, nullptr, nullptr);
            if (socket < 0)
                continue;
            ++m_accepted;
            m_sockets.push_back(socket);
            m_workers.emplace_back([socket, script] {
                script(socket);
                ::shutdown(socket, SHUT_RDWR); // the peer hangs up when its script ends
            });
        }
    });
}

ScriptedPeer::~ScriptedPeer() {
    // The sockets are closed only after the workers have ended, so a script never holds a
    // descriptor number that has been reused.
    m_stopping = true;
    m_acceptor.join();
    for (int socket : m_sockets)
        ::shutdown(socket, SHUT_RDWR); // a script still reading ends now
    for (std::thread& worker : m_workers)
        worker.join();
    for (int socket : m_sockets)
        ::close(socket);
    ::close(m_listener);
}

QByteArray ScriptedPeer::ReadFrame(int socket) {
    QByteArray line;
    char c;
    while (::recv(socket, &c, 1, 0) == 1 && c != '\r')
        line.append(c);
    // The header is a decimal length ended by a carriage return: "12" and the return make the loop
    // below collect twelve bytes. A close before any digit gives length 0 and an empty image.
    const qsizetype length = line.toLongLong();
    QByteArray image(length, '\0');
    qsizetype got = 0;
    while (got < length) {
        // One recv may bring only part of the image, so the loop adds up the parts.
        const ssize_t n = ::recv(socket, image.data() + got, size_t(length - got), 0);
        if (n <= 0)
            return {};
        got += n;
    }
    return image;
}

void ScriptedPeer::Write(int socket, const QByteArray& bytes, int pieceBytes, int pauseMs) {
    // With pieceBytes 2, five bytes go out as 2, 2 and 1; with 0 they go in one piece. The pause
    // follows each piece, the last included.
    const qsizetype piece = pieceBytes > 0 ? pieceBytes : bytes.size();
    for (qsizetype sent = 0; sent < bytes.size(); sent += piece) {
        ::send(socket, bytes.constData() + sent, size_t(std::min(piece, bytes.size() - sent)), MSG_NOSIGNAL);
        if (pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

bool ScriptedPeer::WaitClosed(int socket, int timeoutMs) {
    pollfd fd{socket, POLLIN, 0};
    char c;
    // Bytes that still arrive are discarded, and each one restarts the timeout, so it limits a
    // silence and not the whole wait.
    while (::poll(&fd, 1, timeoutMs) > 0) {
        if (::recv(socket, &c, 1, 0) <= 0)
            return true;
    }
    return false;
}
