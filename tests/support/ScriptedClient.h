// A client of a middleware node driven byte by byte from a test: it connects
// (from a chosen loopback address if need be), sends whatever bytes or
// parcels the test gives it, reads answers as parcels and tells when the node
// closed the connection. Blocking, on the test's thread; for a node in
// another process.
#pragma once

#include "MwParcel.h"
#include "WireFrame.h"

#include <QByteArray>
#include <QTcpSocket>
#include <functional>
#include <memory>

class ScriptedClient {
public:
    // Connects to port on 127.0.0.1 from the address `from` (any loopback address; empty: the default).
    explicit ScriptedClient(int port, const QByteArray& from = {});

    bool Connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void Send(const QByteArray& bytes);
    void SendParcel(const TMwParcel& parcel);
    // The next parcel from the node, keyed with the default transfer key; null when none came within the time or
    // the connection closed.
    std::unique_ptr<TMwParcel> Receive(int timeoutMs = 5000);
    // The next parcel with this ResponseId; others are skipped.
    std::unique_ptr<TMwParcel> ReceiveResponse(int responseId, int timeoutMs = 5000);
    // Whether the node closed the connection within the time.
    bool WaitClosed(int timeoutMs);

    // The welcome, then a login as user; the session id, 0 when it was refused.
    qint64 LogIn(const QByteArray& user, const QByteArray& password);
    // A heartbeat of the session logged in; whether it was answered as known.
    bool Heartbeat(int timeoutMs = 5000);
    // Asks for the connection's info, as a client that has not logged in does instead of heartbeats; the
    // answer (a welcome), null when none came.
    std::unique_ptr<TMwParcel> ConnectionInfo(int timeoutMs = 5000);
    // The answer to a heartbeat, null when none came.
    std::unique_ptr<TMwParcel> HeartbeatAnswer(int timeoutMs = 5000);
    // Sends a task request in the administrator's form (user:password), no answer awaited.
    void SendTask(int taskId, const QByteArray& user, const QByteArray& password,
                  const std::function<void(TMwParcel&)>& fields = {});

private:
    QTcpSocket m_socket;
    TFrameAssembler m_frames{kSessionFrameLimits};
    qint64 m_sessionId = 0;
};

// The request of task 107 for a statement on database "hlx".
void PutStatement(TMwParcel& request, const QByteArray& sql);
