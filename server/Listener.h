// A listening TCP port of a node. It accepts on its own rather than through
// Qt's server, which, out of descriptors, either stops accepting for good or
// wakes again at once without end. Here the connections waiting then are
// refused cleanly with a descriptor kept spare for that, the refusals are
// counted, and the port rests a moment before it accepts again; so it does
// when the system is short of memory for sockets. One wake-up accepts a
// bounded number of connections, so that a flood leaves the loop its turns.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>

class QTcpSocket;

class TListener : public QObject {
public:
    explicit TListener(QObject* parent = nullptr);
    ~TListener() override;

    // Listens on address (numeric, IPv4 or IPv6) and port (0: one the system picks); false with the reason.
    bool Listen(const QByteArray& address, int port, int backlog, QString* error);
    int Port() const { return m_port; }
    void Close();

    // A connection accepted, as a socket of no parent, connected, and the peer's address as the kernel
    // gave it at the accept (without port); the callee owns the socket.
    std::function<void(QTcpSocket* socket, const QByteArray& address)> OnConnection;
    // Connections refused for want of descriptors, and whether this is the first of a burst.
    std::function<void(int refused, bool burstBegins)> OnOutOfDescriptors;

private:
    void AcceptWaiting();
    int RefuseWaiting();
    void Rest();

    int m_fd = -1;
    int m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_rest; // after running out of descriptors or socket memory
    bool m_outOfDescriptors = false;
};
