// One middleware node: the addressing, message and task ports and the
// sessions of the clients connected to it. Its network loop runs on the
// thread that starts it and only moves bytes; task handlers run on the task
// host's workers and their answers come back through the loop.
#pragma once

#include "FrameChannel.h"
#include "Listener.h"
#include "NodeIntake.h"
#include "ServerConfig.h"
#include "SessionRegistry.h"
#include "TaskHost.h"
#include "WorkInbox.h"

#include <QPointer>
#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>

// Who sent a task request, once its envelope has been checked.
struct TTaskContext {
    const TServerConfig* Config = nullptr;
    QByteArray UserId;    // the requesting user, without its node
    qint64 SessionId = 0; // 0 for requests made with administrator credentials
    int Worker = 0;       // the pool's worker running the handler, for what each worker keeps
};

using TTaskHandler = std::function<void(const TTaskContext& context, const TMwParcel& request, TMwParcel& response)>;
// Sends the answer of one task request, from any thread, also after the handler returned; only the
// first call counts, and a requester gone meanwhile is not answered.
using TTaskReply = std::function<void(std::unique_ptr<TMwParcel> answer)>;
// A handler that answers when it is ready rather than before it returns: it fills the fresh answer
// parcel and hands it to reply. The request lives only during the call. Handlers run on the task
// host's worker threads, several at once.
using TDeferredTaskHandler = std::function<void(const TTaskContext& context, const TMwParcel& request,
                                                std::unique_ptr<TMwParcel> answer, const TTaskReply& reply)>;

// A push as the node's hooks see it.
// What the cluster made of a push to all that this node took from its operator.
enum class TClusterOutcome {
    Stored, // in the cluster's table, for the other nodes
    Queued, // kept here, in order, until the cluster's database takes it
    Refused // not passed on: too many wait already, or the node is stopping
};
const char* ClusterOutcomeName(TClusterOutcome outcome);

struct TPushed {
    int ResponseId = 0;
    QByteArray Image;                // the fields' parcel image, without "ResponseId"
    QByteArray MessageId;            // of a push to all: the same on every node of a cluster
    std::vector<QByteArray> Reached; // the logged-in users of this node that got it
    bool ToAll = false;
    bool FromCluster = false; // another node of the cluster took it from its operator
    // In a cluster, told once on the node's thread what became of a push to all that is not FromCluster.
    std::function<void(TClusterOutcome)> OnClusterOutcome;
};

// Another node, as this node tells its clients about it.
struct TPeerState {
    TPeerNode Node;
    int Sessions = 0;  // as the node last reported them
    int HandedOut = 0; // clients this node's addressing sent there since
};

// The id of a new message pushed to all, unique also across restarts and nodes.
QByteArray NewMessageId();

// Puts "ProcessResult" False and the enciphered "ErrorCode" and "ErrorText" into a response.
void FailTask(TMwParcel& response, const QByteArray& code, const QByteArray& text);

class TMiddlewareServer : public QObject {
public:
    // Runs task handlers and password checks on the host's workers, which must end before the node goes.
    TMiddlewareServer(TServerConfig config, TTaskHost& host, QObject* parent = nullptr);
    ~TMiddlewareServer() override;

    // Listens on the three ports; raises std::runtime_error when one cannot be had.
    void Start();
    int AddressingPort() const { return m_addressing.Port(); }
    int MessagePort() const { return m_messages.Port(); }
    int TaskPort() const { return m_tasks.Port(); }
    const TServerConfig& Config() const { return m_config; }

    void RegisterTask(int taskId, TTaskHandler handler);
    void RegisterDeferredTask(int taskId, TDeferredTaskHandler handler);
    // The handler of a task, as a deferred one; empty when none is registered.
    TDeferredTaskHandler TaskHandler(int taskId) const;

    // Pushes a parcel with this ResponseId to one session (connectionId) or all (0); returns how many got it.
    // A push to all goes on to the cluster, if any, which tells onClusterOutcome later what became of it.
    int Push(int responseId, const TMwParcel& fields, qint64 connectionId,
             std::function<void(TClusterOutcome)> onClusterOutcome = {});
    // Pushes to all sessions what another node of the cluster pushed to all.
    int DeliverFromCluster(int responseId, const QByteArray& image, const QByteArray& messageId);
    int SessionCount() const { return m_sessions.Count(); }
    // The other live nodes; the sessions hear of nodes that came, changed or went (pushes 6, 7, 8).
    void SetPeers(std::vector<TPeerState> peers);

    // Stops accepting, gives running tasks up to ShutdownSeconds, tells the sessions this node goes
    // offline and closes them, then calls done on the node's thread.
    void Shutdown(std::function<void()> done);
    // Sessions, tasks run, refusals by kind and the pool's queue, for the control channel.
    nlohmann::ordered_json Stats() const;

    // What hears of every push after it went out to the sessions, on the node's thread: the messages
    // kept for absent users and, through them, the cluster. A listener is removed before it goes.
    using TPushListener = std::function<void(const TPushed& pushed)>;
    int AddPushListener(TPushListener listener);
    void RemovePushListener(int id);

private:
    std::unique_ptr<TMwParcel> NewParcel() const;
    // A connection as a channel, when the intake admits it.
    TFrameChannel* AdmitChannel(QTcpSocket* socket, const QByteArray& address, TFrameChannel::TRole role);
    void AcceptMessage(QTcpSocket* socket, const QByteArray& address);
    void AcceptAddressing(QTcpSocket* socket, const QByteArray& address);
    void AcceptTask(QTcpSocket* socket, const QByteArray& address);
    void OnMessageRequest(TSessionRegistry::TSession& session, std::unique_ptr<TMwParcel> request);
    void OnAddressingRequest(TFrameChannel* channel, TMwParcel& request);
    const TPeerState* LeastLoaded(const QByteArray& failed);
    void OnTaskRequest(TFrameChannel* channel, std::unique_ptr<TMwParcel> request);
    void PutWelcome(TMwParcel& parcel, const TSessionRegistry::TSession& session) const;
    void PutNodeLists(TMwParcel& parcel) const;
    void PutWebPorts(TMwParcel& parcel) const;
    static void PutAddress(TMwParcel& parcel, const QByteArray& address, int msgPort, int taskPort, int webPort,
                           int wsPort);
    void RefuseUnauthenticated(TFrameChannel* channel, const QByteArray& text = "Request not authenticated.");
    // Hands a request whose sender is known to its task's handler.
    void DispatchTask(TFrameChannel* channel, const TTaskContext& context, std::shared_ptr<TMwParcel> request);
    void RunTask(TFrameChannel* channel, const TDeferredTaskHandler& handler, const TTaskContext& context,
                 std::shared_ptr<TMwParcel> request);
    // Answers that no worker is free (or that the node is going).
    void RefuseBusy(TFrameChannel* channel);
    void SayGoodbye();
    void FinishShutdown();
    // A push's frame, the same for every session.
    QByteArray PushWire(int responseId, const QByteArray& image) const;
    int PushToSessions(TPushed pushed, qint64 connectionId);

    // All but the task counter belong to the node's thread. The destructor deletes the channels before
    // the members they report to go.
    TServerConfig m_config;
    TNodeIntake m_intake;
    TWorkInbox m_inbox; // where the workers hand the answers they made
    TListener m_addressing, m_messages, m_tasks;
    TSessionRegistry m_sessions;
    std::map<int, TDeferredTaskHandler> m_handlers;
    std::map<int, TPushListener> m_pushListeners; // by the id AddPushListener gave
    int m_lastPushListener = 0;
    std::vector<TPeerState> m_peers; // the configured ones, or a cluster's live nodes
    int m_handedToSelf = 0;          // clients addressing sent here since the peers' counts came
    TTaskHost& m_host;
    std::atomic<qint64> m_tasksRun{0};
    std::function<void()> m_shutdownDone; // set while shutting down
    bool m_goodbyeSaid = false;
    bool m_shutdownFinished = false;
    int m_openAtGoodbye = 0;          // connections still open after the goodbye
    bool m_atDescriptorLimit = false; // said once per burst of refusals
};
