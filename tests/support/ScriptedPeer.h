// A TCP peer on loopback that answers with scripted bytes: the fault injector
// of the session tests (odd length lines, answers in 1-byte pieces, silence).
#pragma once

#include <QByteArray>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

class ScriptedPeer {
public:
    // Called for each accepted connection with its socket; runs on the peer's thread.
    using Script = std::function<void(int socket)>;

    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();
    int Port() const { return m_port; }
    int Accepted() const { return m_accepted; }

    // Helpers for scripts.
    static QByteArray ReadFrame(int socket); // one wire frame's image, empty on close
    static void Write(int socket, const QByteArray& bytes, int pieceBytes = 0, int pauseMs = 0);
    static bool WaitClosed(int socket, int timeoutMs); // true once the other side has closed

private:
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_workers;
    std::vector<int> m_sockets;
    std::thread m_acceptor;
};
