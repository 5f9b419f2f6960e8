// One middleware node: the addressing, message and task ports and the
// sessions of the clients connected to it. Single-threaded, on the event loop
// of the thread that starts it.
#pragma once

#include "FrameChannel.h"
#include "ServerConfig.h"

#include <QTcpServer>
#include <functional>
#include <map>
#include <random>

// Who sent a task request, once its envelope has been checked.
struct TTaskContext {
    const TServerConfig* Config = nullptr;
    QByteArray UserId;    // the requesting user, without its node
    qint64 SessionId = 0; // 0 for requests made with administrator credentials
};

using TTaskHandler = std::function<void(const TTaskContext& context, const TMwParcel& request, TMwParcel& response)>;
// Sends the answer of one task request, on the node's thread, also after the handler returned; only
// the first call counts, and a requester gone meanwhile is not answered.
using TTaskReply = std::function<void(std::unique_ptr<TMwParcel> answer)>;
// A handler that answers when it is ready rather than before it returns: it fills the fresh answer
// parcel and hands it to reply. The request lives only during the call.
using TDeferredTaskHandler = std::function<void(const TTaskContext& context, const TMwParcel& request,
                                                std::unique_ptr<TMwParcel> answer, const TTaskReply& reply)>;

// Puts "ProcessResult" False and the enciphered "ErrorCode" and "ErrorText" into a response.
void FailTask(TMwParcel& response, const QByteArray& code, const QByteArray& text);

class TMiddlewareServer : public QObject {
public:
    explicit TMiddlewareServer(TServerConfig config, QObject* parent = nullptr);

    // Listens on the three ports; raises std::runtime_error when one cannot be had.
    void Start();
    int AddressingPort() const { return m_addressing.serverPort(); }
    int MessagePort() const { return m_messages.serverPort(); }
    int TaskPort() const { return m_tasks.serverPort(); }
    const TServerConfig& Config() const { return m_config; }

    void RegisterTask(int taskId, TTaskHandler handler);
    void RegisterDeferredTask(int taskId, TDeferredTaskHandler handler);
    // The handler of a task, as a deferred one; empty when none is registered.
    TDeferredTaskHandler TaskHandler(int taskId) const;

    // Pushes a parcel with this ResponseId to one session (connectionId) or all (0); returns how many got it.
    int Push(int responseId, const TMwParcel& fields, qint64 connectionId);
    int SessionCount() const { return int(m_sessions.size()); }

    // Called for every push, with the users it reached (for the store of messages kept for absent users).
    std::function<void(const TMwParcel& message, const std::vector<QByteArray>& deliveredTo)> OnPushed;

private:
    struct Session {
        TFrameChannel* Channel = nullptr;
        qint64 ConnectionId = 0;
        qint64 PublicSessionId = 0;
        qint64 SessionId = 0; // 0 until logged in
        QByteArray UserId;
    };

    std::unique_ptr<TMwParcel> NewParcel() const;
    void AcceptMessage();
    void AcceptAddressing();
    void AcceptTask();
    void OnMessageRequest(Session& session, TMwParcel& request);
    void OnAddressingRequest(TFrameChannel* channel, TMwParcel& request);
    void OnTaskRequest(TFrameChannel* channel, TMwParcel& request);
    void PutWelcome(TMwParcel& parcel, const Session& session) const;
    void PutNodeLists(TMwParcel& parcel) const;
    void PutWebPorts(TMwParcel& parcel) const;
    static void PutAddress(TMwParcel& parcel, const QByteArray& address, int msgPort, int taskPort, int webPort,
                           int wsPort);
    void Login(Session& session, const TMwParcel& request);
    bool CheckPassword(const QByteArray& user, const QByteArray& password) const;
    const Session* FindSession(qint64 sessionId) const;
    qint64 NewId();

    TServerConfig m_config;
    QTcpServer m_addressing, m_messages, m_tasks;
    std::map<qint64, Session> m_sessions; // by connection id
    std::map<int, TDeferredTaskHandler> m_handlers;
    std::mt19937_64 m_random;
};
