/*
 * Drives one blocking socket that exchanges framed parcels with the node. Outgoing parcels become
 * wire bytes and leave through Send; incoming bytes are fed to m_frames, from which Receive takes
 * one parcel at a time. ReceiveResponse filters those by ResponseId and discards the others, and
 * the login, info and heartbeat calls rest on it. LogIn must precede heartbeats that are to be
 * recognised, because it stores the session id they carry.
 */
#include "ScriptedClient.h"

#include "MwDefaults.h"
#include "MwProtocol.h"
#include "MwRequests.h"

#include <QDeadlineTimer>
#include <QHostAddress>

namespace {

const QByteArray kKey(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size()));

} // namespace

ScriptedClient::ScriptedClient(int port, const QByteArray& from) {
    // Binding before connecting fixes the source address the node sees. A failed bind or connect
    // does not throw; Connected tells whether the connection stands.
    if (!from.isEmpty())
        m_socket.bind(QHostAddress(QString::fromUtf8(from)));
    m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    m_socket.waitForConnected(5000);
}

void ScriptedClient::Send(const QByteArray& bytes) {
    m_socket.write(bytes);
    m_socket.waitForBytesWritten(5000);
}

void ScriptedClient::SendParcel(const TMwParcel& parcel) {
    QByteArray wire;
    parcel.ToWireBytes(wire);
    Send(wire);
}

std::unique_ptr<TMwParcel> ScriptedClient::Receive(int timeoutMs) {
    const QDeadlineTimer due(timeoutMs);
    for (;;) {
        // Frames already fed come first: if one read brought two parcels, the second is returned
        // by the next call without touching the socket.
        const TFrameAssembler::TStep step = m_frames.Next();
        if (step.Kind == TFrameAssembler::TStep::Frame) {
            auto parcel = std::make_unique<TMwParcel>();
            parcel->LoadFromBytes(step.Image);
            parcel->SetCipherKey(kKey);
            return parcel;
        }
        // A refused frame ends the wait at once, whatever time is left.
        if (step.Kind == TFrameAssembler::TStep::Refused)
            return nullptr;
        // Buffered bytes are read even after the connection closed, so an answer sent just before
        // the close still arrives. The wait is what remains of the deadline, at least 1 ms: after
        // 4200 of 5000 ms it is 800.
        if (m_socket.bytesAvailable() == 0 &&
            (!Connected() || !m_socket.waitForReadyRead(int(std::max<qint64>(1, due.remainingTime())))))
            return nullptr;
        m_frames.Feed(m_socket.readAll());
    }
}

std::unique_ptr<TMwParcel> ScriptedClient::ReceiveResponse(int responseId, int timeoutMs) {
    const QDeadlineTimer due(timeoutMs);
    // Skipped parcels use up the same deadline: with 5000 ms, one that arrives after 3000 leaves
    // about 2000 for the next.
    while (auto parcel = Receive(int(std::max<qint64>(1, due.remainingTime()))))
        if (parcel->GetInteger(MwField::ResponseId) == responseId)
            return parcel;
    return nullptr;
}

bool ScriptedClient::WaitClosed(int timeoutMs) {
    const QDeadlineTimer due(timeoutMs);
    while (Connected() && !due.hasExpired()) {
        // Waiting also lets the socket notice the close without an event loop. What arrives
        // meanwhile is thrown away, so a later Receive will not see it.
        m_socket.waitForReadyRead(int(std::max<qint64>(1, due.remainingTime())));
        m_socket.readAll();
    }
    return !Connected();
}

qint64 ScriptedClient::LogIn(const QByteArray& user, const QByteArray& password) {
    // The node speaks first, so the login goes out only once its welcome has been read.
    if (!ReceiveResponse(MwResponse::Welcome))
        return 0;
    TMwParcel login;
    login.SetCipherKey(kKey);
    PutLoginRequest(login, user, password, "china");
    SendParcel(login);
    const auto answer = ReceiveResponse(MwResponse::Login, 15000);
    // A missing or refused answer stores 0, which later heartbeats then send as their session id.
    m_sessionId = answer && answer->GetBoolean(MwField::ProcessResult) ? answer->GetInt64(MwField::SessionId) : 0;
    return m_sessionId;
}

bool ScriptedClient::Heartbeat(int timeoutMs) {
    const auto answer = HeartbeatAnswer(timeoutMs);
    return answer && answer->GetBoolean(MwField::ProcessResult);
}

std::unique_ptr<TMwParcel> ScriptedClient::ConnectionInfo(int timeoutMs) {
    TMwParcel request;
    request.SetCipherKey(kKey);
    PutMessageRequest(request, MwRequest::ConnectionInfo);
    SendParcel(request);
    // The answer has the same ResponseId as the greeting, so the greeting must have been read
    // before this call for the result to belong to this request.
    return ReceiveResponse(MwResponse::Welcome, timeoutMs);
}

std::unique_ptr<TMwParcel> ScriptedClient::HeartbeatAnswer(int timeoutMs) {
    TMwParcel heartbeat;
    heartbeat.SetCipherKey(kKey);
    PutHeartbeatRequest(heartbeat, m_sessionId);
    SendParcel(heartbeat);
    return ReceiveResponse(MwResponse::Heartbeat, timeoutMs);
}

void ScriptedClient::SendTask(int taskId, const QByteArray& user, const QByteArray& password,
                              const std::function<void(TMwParcel&)>& fields) {
    TMwParcel request;
    request.SetCipherKey(kKey);
    PutCredentialTaskEnvelope(request, user, password);
    request.PutInteger(MwField::TaskId, taskId);
    // Runs after the key, credentials and TaskId are set, so fields such as those of PutStatement
    // can be added to a prepared request.
    if (fields)
        fields(request);
    SendParcel(request);
}

void PutStatement(TMwParcel& request, const QByteArray& sql) {
    request.PutCipherString(MwField::DatabaseId, "hlx");
    request.PutText(MwField::SQLCommand, QString::fromUtf8(sql));
}
