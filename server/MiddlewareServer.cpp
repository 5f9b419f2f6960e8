/*
 * Runs a node on three ports: clients hold a session on the message port, ask the addressing port
 * which node to use and send tasks to the task port. An accepted socket passes AdmitChannel, which
 * makes it a channel whose OnParcel leads to that port's request method. Tasks run on the host's
 * workers and their answers come back through m_inbox, so the channels are written to on the
 * node's thread. Start opens the ports; Shutdown closes them, gives running tasks a limited time,
 * says goodbye and calls its callback once.
 */
#include "MiddlewareServer.h"

#include "MwErrors.h"
#include "MwFish.h"
#include "MwProtocol.h"
#include "MwSysUtils.h"

#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace {

// How long the sessions get to read their goodbye before the node ends.
constexpr std::chrono::seconds kGoodbyeTime{3};

// Room for connections the node has not accepted yet: clients reconnect all at once after a restart.
constexpr int kListenBacklog = 4096;

// Turns a failed listen into an exception that names the port, so Start stops at the first port it
// cannot open.
void Listen(TListener& listener, const QByteArray& address, int port, const char* what) {
    QString error;
    if (!listener.Listen(address, port, kListenBacklog, &error))
        throw std::runtime_error(std::string("cannot listen on the ") + what + " port " + std::to_string(port) + ": " +
                                 error.toStdString());
}

} // namespace

// The random part, below 2^30, tells apart ids made in the same microsecond, on this node or
// another. An id looks like M5000000-42.
QByteArray NewMessageId() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "M" + QByteArray::number(qint64(std::chrono::duration_cast<std::chrono::microseconds>(now).count())) + "-" +
           QByteArray::number(QRandomGenerator::global()->bounded(1 << 30));
}

// Only fills the parcel; the caller still has to send it. ProcessResult is the same field
// PutAddress sets to true.
void FailTask(TMwParcel& response, const QByteArray& code, const QByteArray& text) {
    response.PutBoolean(MwField::ProcessResult, false);
    response.PutCipherString(MwField::ErrorCode, code);
    response.PutCipherString(MwField::ErrorText, text);
}

// The intake and the sessions are built from m_config, not from the parameter, which has been
// moved from. Members are initialised in the order of their declaration, so m_config has to be
// declared before both.
TMiddlewareServer::TMiddlewareServer(TServerConfig config, TTaskHost& host, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_intake(m_config.Limits, m_config.MaxConnections),
      m_sessions(m_config, m_intake, host), m_host(host) {
    // The sessions call this to add the node's ports and node lists to an answer they make
    // themselves, without knowing the server.
    m_sessions.DescribeNode = [this](TMwParcel& answer) {
        PutWebPorts(answer);
        PutNodeLists(answer);
    };
    // Configured peers start with a count of 0 sessions, until SetPeers brings reported ones.
    for (const TPeerNode& peer : m_config.Peers)
        m_peers.push_back({peer, 0});
}

TMiddlewareServer::~TMiddlewareServer() {
    // The channels go while the sessions and the intake they report to are still here.
    const QList<TFrameChannel*> channels = findChildren<TFrameChannel*>(Qt::FindDirectChildrenOnly);
    // QObject's own destructor would delete these children only after the members are gone. The
    // callbacks are cleared first, so that deleting a channel does not call into the sessions.
    for (TFrameChannel* channel : channels) {
        channel->OnClosed = nullptr;
        channel->OnParcel = nullptr;
    }
    qDeleteAll(channels);
}

nlohmann::ordered_json TMiddlewareServer::Stats() const {
    nlohmann::ordered_json refusals = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : m_intake.Refusals())
        refusals[kind] = count;
    // Tasks and password checks wait in separate lanes, so each has a load of its own; the queue
    // limit is given for tasks only.
    const TTaskPool::TLoad load = m_host.Load(TTaskHost::TLane::Tasks);
    const TTaskPool::TLoad checks = m_host.Load(TTaskHost::TLane::PasswordChecks);
    return {{"node", m_config.NodeId.toStdString()},
            {"sessions", m_sessions.Count()},
            {"loggedIn", m_sessions.LoggedIn()},
            {"connections", m_intake.Connections()},
            {"maxConnections", m_config.MaxConnections},
            {"unauthenticated", m_intake.Unauthenticated()},
            {"heldFrameBytes", m_intake.HeldFrameBytes()},
            {"heldOutputBytes", m_intake.HeldOutputBytes()},
            {"tasksRun", m_tasksRun.load()},
            {"refusals", refusals},
            {"pool",
             {{"workers", load.Workers},
              {"running", load.Running},
              {"queued", load.Queued},
              {"queueLimit", load.QueueLimit}}},
            {"passwordChecks", {{"running", checks.Running}, {"queued", checks.Queued}}}};
}

void TMiddlewareServer::Start() {
    // A port of 0 lets the system pick one, so the real numbers are known only after all three
    // calls. If one throws, the ports opened before it stay open until their listeners are closed
    // or destroyed.
    Listen(m_addressing, m_config.ListenAddress, m_config.AddressingPort, "addressing");
    Listen(m_messages, m_config.ListenAddress, m_config.MessagePort, "message");
    Listen(m_tasks, m_config.ListenAddress, m_config.TaskPort, "task");
    // Ports picked by the system are the ones the node reports to its clients.
    m_config.AddressingPort = m_addressing.Port();
    m_config.MessagePort = m_messages.Port();
    m_config.TaskPort = m_tasks.Port();
    // Setting the callbacks after listening loses no connection: a listener accepts only from the
    // event loop, and until this method returns the connections wait in the backlog.
    m_addressing.OnConnection = [this](QTcpSocket* socket, const QByteArray& address) {
        AcceptAddressing(socket, address);
    };
    m_messages.OnConnection = [this](QTcpSocket* socket, const QByteArray& address) { AcceptMessage(socket, address); };
    m_tasks.OnConnection = [this](QTcpSocket* socket, const QByteArray& address) { AcceptTask(socket, address); };
    for (TListener* port : {&m_addressing, &m_messages, &m_tasks})
        port->OnOutOfDescriptors = [this](int refused, bool burstBegins) {
            // The listener refused these itself and they never reached AdmitChannel, so they are
            // entered in the intake's refusals here, one by one.
            for (int i = 0; i < refused; ++i)
                m_intake.Refuse(MwRefusal::DescriptorLimit);
            if (burstBegins)
                qWarning("out of descriptors at %d connections: new ones are refused until some close",
                         m_intake.Connections());
        };
}

// Wraps a handler that finishes before it returns as a deferred one: it fills the answer, which is
// then replied at once on the same worker. If it throws, reply is not reached and the catch in
// RunTask answers instead.
void TMiddlewareServer::RegisterTask(int taskId, TTaskHandler handler) {
    RegisterDeferredTask(taskId,
                         [handler = std::move(handler)](const TTaskContext& context, const TMwParcel& request,
                                                        std::unique_ptr<TMwParcel> answer, const TTaskReply& reply) {
                             handler(context, request, *answer);
                             reply(std::move(answer));
                         });
}

void TMiddlewareServer::RegisterDeferredTask(int taskId, TDeferredTaskHandler handler) {
    // A second registration of the same id replaces the first; tasks already queued keep the copy
    // of the handler they were given.
    m_handlers[taskId] = std::move(handler);
}

// An id without a handler gives an empty function, which the caller must test before calling.
TDeferredTaskHandler TMiddlewareServer::TaskHandler(int taskId) const {
    const auto handler = m_handlers.find(taskId);
    return handler == m_handlers.end() ? TDeferredTaskHandler() : handler->second;
}

// The transfer key is set before any field is put in, so PutCipherString can be used on the parcel
// right away. Workers call this too, so it must do no more than read the config.
std::unique_ptr<TMwParcel> TMiddlewareServer::NewParcel() const {
    auto parcel = std::make_unique<TMwParcel>();
    parcel->SetCipherKey(m_config.TransferKey);
    return parcel;
}

// The root and the this fields carry the same two ports, as the node names itself for both.
void TMiddlewareServer::PutWebPorts(TMwParcel& parcel) const {
    parcel.PutInteger(MwField::RootWebPort, m_config.WebPort);
    parcel.PutInteger(MwField::RootWsPort, m_config.WsPort);
    parcel.PutInteger(MwField::ThisWebPort, m_config.WebPort);
    parcel.PutInteger(MwField::ThisWsPort, m_config.WsPort);
}

// Writes a successful address answer. OnAddressingRequest relies on ProcessResult being set here
// and in FailTask to see whether an answer has been made.
void TMiddlewareServer::PutAddress(TMwParcel& parcel, const QByteArray& address, int msgPort, int taskPort, int webPort,
                                   int wsPort) {
    parcel.PutBoolean(MwField::ProcessResult, true);
    parcel.PutCipherString(MwField::IPAddress, address);
    parcel.PutInteger(MwField::MessagePort, msgPort);
    parcel.PutInteger(MwField::TaskPort, taskPort);
    parcel.PutInteger(MwField::WebPort, webPort);
    parcel.PutInteger(MwField::WsPort, wsPort);
}

const char* ClusterOutcomeName(TClusterOutcome outcome) {
    // Refused leaves the switch and shares the last return with any value outside the enumeration.
    // Without a default, a compiler can warn when an outcome is added and not named here.
    switch (outcome) {
    case TClusterOutcome::Stored:
        return "stored";
    case TClusterOutcome::Queued:
        return "queued";
    case TClusterOutcome::Refused:
        break;
    }
    return "refused";
}

void TMiddlewareServer::PutNodeLists(TMwParcel& parcel) const {
    const TNodeListEntry self{m_config.NodeId,       m_config.NodeName,    0,
                              m_config.Advertised(), m_config.MessagePort, m_config.TaskPort,
                              m_config.WebPort,      m_config.WsPort};
    // For node A in cluster C with a peer B the list reads C, A, B, where C and A have the same
    // address and ports. Without a cluster id it reads A, B.
    std::vector<TNodeListEntry> nodes{self};
    // The clients of a cluster know it by its id: for them, that is the node they are connected to.
    if (!m_config.ClusterId.isEmpty()) {
        nodes.insert(nodes.begin(), self);
        nodes.front().NodeId = m_config.ClusterId;
    }
    for (const TPeerState& peer : m_peers)
        nodes.push_back(peer.Node);
    QByteArray nodeList, portList;
    WriteNodeLists(nodes, nodeList, portList);
    parcel.PutRawString(MwField::NodeList, nodeList);
    parcel.PutRawString(MwField::PortList, portList);
}

// Sent unasked when a session opens and again as the answer to ConnectionInfo, so both carry the
// same fields.
void TMiddlewareServer::PutWelcome(TMwParcel& parcel, const TSessionRegistry::TSession& session) const {
    parcel.PutInteger(MwField::ResponseId, MwResponse::Welcome);
    parcel.PutBoolean(MwField::ProcessResult, true);
    parcel.PutInt64(MwField::ConnectionId, session.ConnectionId);
    parcel.PutInt64(MwField::PublicSessionId, session.PublicSessionId);
    if (m_config.SendConnectionVerify) {
        // The seed is the low byte of the connection id: 300 & 0xFF gives 44.
        const auto seed = static_cast<uint8_t>(session.ConnectionId & 0xFF);
        parcel.PutRawString(MwField::ConnectionVerifyId,
                            EncodeVerifyText(m_config.TransferKey, QByteArray::number(session.ConnectionId), seed));
    }
    parcel.PutRawString(MwField::CompressMode, m_config.CompressMode);
    PutWebPorts(parcel);
    PutNodeLists(parcel);
}

TFrameChannel* TMiddlewareServer::AdmitChannel(QTcpSocket* socket, const QByteArray& address,
                                               TFrameChannel::TRole role) {
    // Null from Admit lets the connection in. Once shutdown has begun the pointer is not null, so
    // the connection is turned away below without asking the intake.
    const char* refusal = m_shutdownDone ? "" : m_intake.Admit(address);
    // The flag keeps a run of refusals to one warning; the next connection let in clears it, so a
    // later run warns again.
    if (refusal == MwRefusal::DescriptorLimit && !std::exchange(m_atDescriptorLimit, true))
        qWarning("at the descriptor limit: %d connections; new ones are refused until some close",
                 m_intake.Connections());
    if (refusal) {
        // The socket came from the listener without a parent and is owned here, so a refused one
        // has to be freed as well.
        socket->abort();
        socket->deleteLater();
        return nullptr;
    }
    m_atDescriptorLimit = false;
    // The server becomes the channel's parent, which is how the destructor and SayGoodbye find the
    // channels with findChildren.
    return new TFrameChannel(socket, address, m_config.TransferKey, m_intake, role, this);
}

// ---- message port ----

void TMiddlewareServer::AcceptMessage(QTcpSocket* socket, const QByteArray& address) {
    if (TFrameChannel* channel = AdmitChannel(socket, address, TFrameChannel::TRole::Session)) {
        TSessionRegistry::TSession& session = m_sessions.Open(channel);
        // The callbacks keep the id and not the session: it may be closed before a parcel arrives,
        // and then Find returns null and the parcel is dropped.
        const qint64 connectionId = session.ConnectionId;
        channel->OnParcel = [this, connectionId](TFrameChannel*, std::unique_ptr<TMwParcel> request) {
            if (TSessionRegistry::TSession* to = m_sessions.Find(connectionId))
                OnMessageRequest(*to, std::move(request));
        };
        channel->OnClosed = [this, connectionId](TFrameChannel*) { m_sessions.Close(connectionId); };
        // The node speaks first on this port: the client learns its connection id and the node
        // lists before it asks for anything.
        auto welcome = NewParcel();
        PutWelcome(*welcome, session);
        channel->Send(*welcome);
        if (!m_config.Quiet)
            qInfo("session %lld opened from %s", connectionId, channel->Peer().constData());
    }
}

void TMiddlewareServer::OnMessageRequest(TSessionRegistry::TSession& session, std::unique_ptr<TMwParcel> request) {
    // The flag is a cipher string, so it reads right only when the sender used the transfer key.
    // On this port a wrong flag closes the channel without an answer.
    if (request->GetCipherString(MwField::SystemFlag) != MwSystemFlag::MessageRequest) {
        session.Channel->Close();
        return;
    }
    // A request made with the transfer key is a client's: its session stays, logged in or not (a client
    // keeps its first connection without a login, asking for the connection's info instead of heartbeats).
    session.Channel->Trust();
    const int requestId = request->GetInteger(MwField::RequestId);
    auto answer = NewParcel();
    switch (requestId) {
    // The registry gets the session and the request and takes over the answer, so the parcel made
    // above goes unused.
    case MwRequest::Login:
        m_sessions.Login(session, *request);
        return;
    case MwRequest::Heartbeat: {
        // A session that has not logged in still has SessionId 0. Without the first test, a
        // request carrying 0 would match it and be told that its session is known.
        const bool known = session.SessionId != 0 && request->GetInt64(MwField::SessionId) == session.SessionId;
        answer->PutInteger(MwField::ResponseId, MwResponse::Heartbeat);
        answer->PutBoolean(MwField::ProcessResult, known);
        // An unknown session gets only the result false, without the id or the node lists, and its
        // connection stays open.
        if (known) {
            answer->PutInt64(MwField::PublicSessionId, session.PublicSessionId);
            PutNodeLists(*answer);
        }
        break;
    }
    case MwRequest::ConnectionInfo:
        PutWelcome(*answer, session);
        break;
    case MwRequest::LoadQuery: {
        // A node's load is the number of its sessions (configured peers report this node's).
        const double load = double(m_sessions.Count());
        std::vector<TLoadNodeRecord> nodes{{m_config.NodeId,
                                            m_config.Advertised(),
                                            m_config.MessagePort,
                                            m_config.TaskPort,
                                            m_config.WebPort,
                                            m_config.WsPort,
                                            load,
                                            {}}};
        // With a cluster database each peer shows the sessions last given to SetPeers. Without one
        // there is no count for peers, so with 12 sessions here each of them shows 12 too, and the
        // list favours no node.
        for (const TPeerState& state : m_peers) {
            const TPeerNode& peer = state.Node;
            nodes.push_back({peer.NodeId,
                             peer.NodeAddress,
                             peer.MsgPort,
                             peer.TaskPort,
                             peer.WebPort,
                             peer.WsPort,
                             m_config.ClusterDatabase.isEmpty() ? load : double(state.Sessions),
                             {}});
        }
        answer->PutInteger(MwField::ResponseId, MwResponse::LoadAnswer);
        answer->PutBoolean(MwField::ProcessResult, true);
        answer->PutRawString(MwField::BalanceNodeList, WriteLoadList(nodes));
        break;
    }
    default:
        return; // requests this node does not serve get no answer
    }
    session.Channel->Send(*answer);
}

// Builds the frame for a push from fields saved with SaveToStream. The response id is not part of
// the image but travels beside it and is put in here, after loading. PushToSessions takes an empty
// result as a refusal.
QByteArray TMiddlewareServer::PushWire(int responseId, const QByteArray& image) const {
    auto push = NewParcel();
    push->LoadFromBytes(image);
    push->SetCipherKey(m_config.TransferKey);
    push->PutInteger(MwField::ResponseId, responseId);
    QByteArray wire;
    push->ToWireBytes(wire);
    return wire;
}

// Connection id 0 means every session; only such a push gets a message id and the first of the two
// flags. Any other id addresses that one connection. Returns how many sessions of this node were
// reached.
int TMiddlewareServer::Push(int responseId, const TMwParcel& fields, qint64 connectionId,
                            std::function<void(TClusterOutcome)> onClusterOutcome) {
    TMemoryStream image;
    fields.SaveToStream(&image);
    TPushed pushed{responseId,
                   image.Bytes(),
                   connectionId == 0 ? NewMessageId() : QByteArray(),
                   {},
                   connectionId == 0,
                   false,
                   std::move(onClusterOutcome)};
    return PushToSessions(std::move(pushed), connectionId);
}

// The message keeps the id it came with, and the second flag, which Push leaves false, lets
// listeners tell it from a push made on this node. There is no outcome callback.
int TMiddlewareServer::DeliverFromCluster(int responseId, const QByteArray& image, const QByteArray& messageId) {
    return PushToSessions({responseId, image, messageId, {}, true, true, {}}, 0);
}

int TMiddlewareServer::PushToSessions(TPushed pushed, qint64 connectionId) {
    // Every session gets the same bytes: the frame is made once.
    const QByteArray wire = PushWire(pushed.ResponseId, pushed.Image);
    // No frame could be made, so nothing is sent and no listener hears of it. The outcome is
    // reported here, because otherwise the caller would wait for it in vain.
    if (wire.isEmpty()) {
        if (pushed.OnClusterOutcome)
            pushed.OnClusterOutcome(TClusterOutcome::Refused);
        return 0;
    }
    TSessionRegistry::TReach reach =
        connectionId == 0 ? m_sessions.Broadcast(wire) : m_sessions.SendTo(connectionId, wire);
    // Filled in before the listeners run, so each of them sees which users the push reached on
    // this node.
    pushed.Reached = std::move(reach.Users);
    // The loop runs over a copy, so adding or removing a listener meanwhile takes effect with the
    // next push.
    const std::map<int, TPushListener> listeners = m_pushListeners; // one may remove itself meanwhile
    for (const auto& [id, listener] : listeners)
        listener(pushed);
    return reach.Sessions;
}

int TMiddlewareServer::AddPushListener(TPushListener listener) {
    // Ids only count up and are not used again, so removing a listener twice cannot hit a newer
    // one.
    m_pushListeners.emplace(++m_lastPushListener, std::move(listener));
    return m_lastPushListener;
}

void TMiddlewareServer::RemovePushListener(int id) {
    m_pushListeners.erase(id);
}

// Compares the new list with the old, tells the sessions the differences and only then replaces
// m_peers. From A, B to B with a new port, C, the sessions get NodeRemoved for A, NodeUpdated for
// B and NodeRegistered for C.
void TMiddlewareServer::SetPeers(std::vector<TPeerState> peers) {
    auto find = [](const std::vector<TPeerState>& in, const QByteArray& id) {
        return std::find_if(in.begin(), in.end(),
                            [&](const TPeerState& p) { return SameIgnoringCase(p.Node.NodeId, id); });
    };
    auto putNode = [](TMwParcel& push, const TPeerNode& node) {
        push.PutCipherString(MwField::NodeId, node.NodeId);
        push.PutCipherString(MwField::NodeName, node.NodeName);
        push.PutCipherString(MwField::NodeAddress, node.NodeAddress);
        push.PutInteger(MwField::NodeType, node.NodeType);
        push.PutInteger(MwField::NodeMsgPort, node.MsgPort);
        push.PutInteger(MwField::NodeTaskPort, node.TaskPort);
        push.PutInteger(MwField::NodeWebPort, node.WebPort);
        push.PutInteger(MwField::NodeWsPort, node.WsPort);
    };
    // Goes straight to Broadcast and not through PushToSessions: these notices have no message id
    // and the push listeners do not see them.
    auto send = [this](int responseId, const TMwParcel& fields) {
        TMemoryStream image;
        fields.SaveToStream(&image);
        m_sessions.Broadcast(PushWire(responseId, image.Bytes()));
    };
    for (const TPeerState& old : m_peers) {
        if (find(peers, old.Node.NodeId) != peers.end())
            continue;
        TMwParcel removed;
        removed.SetCipherKey(m_config.TransferKey);
        removed.PutCipherString(MwField::NodeId, old.Node.NodeId);
        send(MwResponse::NodeRemoved, removed);
    }
    for (const TPeerState& now : peers) {
        const auto old = find(m_peers, now.Node.NodeId);
        // The session count is left out on purpose of the comparison: it changes with every login
        // elsewhere and would otherwise send an update to all clients each time.
        const bool moved =
            old != m_peers.end() && (old->Node.NodeAddress != now.Node.NodeAddress ||
                                     old->Node.NodeType != now.Node.NodeType || old->Node.MsgPort != now.Node.MsgPort ||
                                     old->Node.TaskPort != now.Node.TaskPort || old->Node.WebPort != now.Node.WebPort ||
                                     old->Node.WsPort != now.Node.WsPort || old->Node.NodeName != now.Node.NodeName);
        if (old != m_peers.end() && !moved)
            continue;
        TMwParcel fields;
        fields.SetCipherKey(m_config.TransferKey);
        // The old pointer is into m_peers, which is why that list may not be replaced before this
        // loop ends.
        if (moved)
            fields.PutCipherString(MwField::OldNodeId, old->Node.NodeId);
        putNode(fields, now.Node);
        send(moved ? MwResponse::NodeUpdated : MwResponse::NodeRegistered, fields);
    }
    m_peers = std::move(peers);
    m_handedToSelf = 0; // the counts are fresh: what was handed out is in them, or went elsewhere
}

// ---- addressing port ----

void TMiddlewareServer::AcceptAddressing(QTcpSocket* socket, const QByteArray& address) {
    // Each request is answered on the channel it came from; no session is opened on this port.
    if (TFrameChannel* channel = AdmitChannel(socket, address, TFrameChannel::TRole::Exchange))
        channel->OnParcel = [this](TFrameChannel* from, std::unique_ptr<TMwParcel> request) {
            OnAddressingRequest(from, *request);
        };
}

// The cluster's least-loaded live node, by the sessions each last reported and the clients sent there
// since, so that a burst of clients spreads; null for this node, which a tie keeps. A node a client just
// failed to reach ("address:port") is passed over while another will do: its row may look live still.
const TPeerState* TMiddlewareServer::LeastLoaded(const QByteArray& failed) {
    const auto named = [&failed](const QByteArray& address, int msgPort) {
        return !failed.isEmpty() && SameIgnoringCase(failed, address + ':' + QByteArray::number(msgPort));
    };
    const bool selfFailed = named(m_config.Advertised(), m_config.MessagePort);
    TPeerState* least = nullptr;
    // A node that could not be reached starts at the highest int, so any peer not passed over wins
    // against it. If there is no such peer, the result is still this node.
    int lowest = selfFailed ? std::numeric_limits<int>::max() : m_sessions.Count() + m_handedToSelf;
    for (TPeerState& other : m_peers)
        if (!named(other.Node.NodeAddress, other.Node.MsgPort) && other.Sessions + other.HandedOut < lowest)
            lowest = (least = &other)->Sessions + other.HandedOut;
    // With 10 sessions here and a peer at 8, the peer gets two clients, going to 9 and 10. The
    // third finds 10 < 10 false and stays here, making this node 11, so the fourth goes to the
    // peer.
    if (least)
        ++least->HandedOut;
    else
        ++m_handedToSelf;
    // Points into m_peers, so it holds only until SetPeers replaces the list.
    return least;
}

void TMiddlewareServer::OnAddressingRequest(TFrameChannel* channel, TMwParcel& request) {
    auto answer = NewParcel();
    const QByteArray nodeId = request.GetCipherString(MwField::NodeId);
    if (request.GetCipherString(MwField::SystemFlag) != MwSystemFlag::AddressingRequest ||
        request.GetInteger(MwField::TaskId) != MwTask::Addressing) {
        // The request is answered but the channel is not trusted, unlike in the branch below.
        FailTask(*answer, MwError::NotATask.Code, "Not an addressing request.");
    } else {
        // Made with the transfer key: as much as anyone who asks for an address proves.
        channel->Trust();
        const TPeerState* peer = nullptr;
        // Tested before the node ids, so the cluster's id picks a node by load, while a node's own
        // id always gives that very node.
        if (!m_config.ClusterId.isEmpty() && SameIgnoringCase(nodeId, m_config.ClusterId)) {
            peer = LeastLoaded(request.GetCipherString(MwField::FailedNode));
        } else if (!SameIgnoringCase(nodeId, m_config.NodeId)) {
            const auto named = std::find_if(m_peers.begin(), m_peers.end(), [&](const TPeerState& other) {
                return SameIgnoringCase(other.Node.NodeId, nodeId);
            });
            if (named == m_peers.end())
                FailTask(*answer, MwError::UnknownTask.Code, "Unknown node " + nodeId + ".");
            else
                peer = &*named;
        }
        // A null peer means either this node or an unknown one. In the second case FailTask has
        // already set ProcessResult, and the address must not be written over that failure.
        if (peer)
            PutAddress(*answer, peer->Node.NodeAddress, peer->Node.MsgPort, peer->Node.TaskPort, peer->Node.WebPort,
                       peer->Node.WsPort);
        else if (!answer->FieldExists(MwField::ProcessResult))
            PutAddress(*answer, m_config.Advertised(), m_config.MessagePort, m_config.TaskPort, m_config.WebPort,
                       m_config.WsPort);
    }
    channel->Send(*answer);
}

// ---- task port ----

void TMiddlewareServer::AcceptTask(QTcpSocket* socket, const QByteArray& address) {
    // A task connection has no session of its own; the request names one, or an administrator, and
    // OnTaskRequest checks it.
    if (TFrameChannel* channel = AdmitChannel(socket, address, TFrameChannel::TRole::Exchange))
        channel->OnParcel = [this](TFrameChannel* from, std::unique_ptr<TMwParcel> request) {
            OnTaskRequest(from, std::move(request));
        };
}

// Decides who is asking before any handler runs. A request proves itself by a logged-in session or
// by an administrator's id and password; a path that does neither falls through to the refusal at
// the end.
void TMiddlewareServer::OnTaskRequest(TFrameChannel* channel, std::unique_ptr<TMwParcel> request) {
    if (request->GetCipherString(MwField::SystemFlag) != MwSystemFlag::TaskRequest) {
        auto answer = NewParcel();
        FailTask(*answer, MwError::NotATask.Code, "Not a task request.");
        channel->Send(*answer);
        return;
    }
    TTaskContext context;
    context.Config = &m_config;
    // The field's presence picks the way: a request with a session id that fails the check is
    // refused, even if it carries administrator fields as well.
    if (request->FieldExists(MwField::SessionId)) {
        const QByteArray requestUser = request->GetCipherString(MwField::RequestUserId);
        const TSessionRegistry::TSession* session = m_sessions.FindLoggedIn(request->GetInt64(MwField::SessionId));
        // Knowing a session id is not enough, the user must fit it too. Only the part before the @
        // is compared, so user1@node2 fits the session of user1.
        if (session && SameIgnoringCase(session->UserId, requestUser.left(requestUser.indexOf('@')))) {
            context.UserId = session->UserId;
            context.SessionId = session->SessionId;
            return DispatchTask(channel, context, std::move(request));
        }
    } else if (request->FieldExists(MwField::AdminId)) {
        context.UserId = request->GetCipherString(MwField::AdminId);
        // Shared, because the callback and the Right branch below both need the request, and the
        // callback may run long after this method has returned.
        std::shared_ptr<TMwParcel> held = std::move(request);
        // A kept hash is checked on the checking worker: the request counts as under way meanwhile.
        const auto checked = [this, channel = QPointer<TFrameChannel>(channel), context, held](bool right) {
            // The client may have gone while its password was checked; the pointer is null then
            // and there is nobody to answer.
            if (!channel)
                return;
            // Pairs with the BeginRequest of the Later case. It comes first because DispatchTask
            // may begin a request of its own on the same channel.
            channel->EndRequest();
            right ? DispatchTask(channel, context, held) : RefuseUnauthenticated(channel);
        };
        switch (m_sessions.OfferCredentials(context.UserId, held->GetCipherString(MwField::AdminPassword),
                                            channel->Address(), checked)) {
        case TSessionRegistry::TCredentials::Right:
            return DispatchTask(channel, context, std::move(held));
        case TSessionRegistry::TCredentials::Wrong:
            break;
        case TSessionRegistry::TCredentials::Throttled:
            return RefuseUnauthenticated(channel, "Too many failed logins from this address; try again later.");
        case TSessionRegistry::TCredentials::Busy:
            return RefuseBusy(channel);
        // No answer yet: checked sends the refusal or starts the task once the result is there.
        case TSessionRegistry::TCredentials::Later:
            return channel->BeginRequest();
        }
    }
    RefuseUnauthenticated(channel);
}

// Leaves the channel open but does not call Trust on it.
void TMiddlewareServer::RefuseUnauthenticated(TFrameChannel* channel, const QByteArray& text) {
    auto answer = NewParcel();
    FailTask(*answer, MwError::NotAuthenticated.Code, text);
    channel->Send(*answer);
}

void TMiddlewareServer::DispatchTask(TFrameChannel* channel, const TTaskContext& context,
                                     std::shared_ptr<TMwParcel> request) {
    // Callers must have checked the credentials before they come here; this is where a task
    // channel becomes trusted, even if the task turns out to be unknown.
    channel->Trust();
    const int taskId = request->GetInteger(MwField::TaskId);
    const auto handler = m_handlers.find(taskId);
    if (handler != m_handlers.end()) // a copy: the handler may be replaced while a worker runs it
        return RunTask(channel, handler->second, context, std::move(request));
    auto answer = NewParcel();
    FailTask(*answer, MwError::UnknownTask.Code, "Unknown task " + QByteArray::number(taskId) + ".");
    channel->Send(*answer);
}

void TMiddlewareServer::RunTask(TFrameChannel* channel, const TDeferredTaskHandler& handler,
                                const TTaskContext& context, std::shared_ptr<TMwParcel> request) {
    // The answer is made into a frame on the worker; the node's thread only sends the bytes.
    const TTaskReply reply = [this, channel = QPointer<TFrameChannel>(channel),
                              answered = std::make_shared<std::atomic<bool>>(false)](std::unique_ptr<TMwParcel> a) {
        // The flag is shared by all copies of reply, so only the first answer is sent. A null
        // answer is dropped before the exchange and does not use up that one chance.
        QByteArray wire;
        if (!a || answered->exchange(true) || !a->ToWireBytes(wire))
            return;
        // The bytes move over whole: the worker keeps no share of them.
        m_inbox.Post([channel, wire = std::move(wire)] {
            // The pointer is tested in the posted call and not on the worker, as the channel may
            // close at any time until then.
            if (!channel)
                return;
            channel->EndRequest();
            channel->SendWire(wire);
        });
    };
    const bool queued =
        m_host.TryRun(TTaskHost::TLane::Tasks, [this, handler, context, held = std::move(request), reply](int worker) {
            // The captured context is const inside the lambda, so the worker's number goes into a
            // copy; handlers need it to use that worker's resources.
            TTaskContext here = context;
            here.Worker = worker;
            try {
                handler(here, *held, NewParcel(), reply);
            } catch (const std::exception& e) {
                // If the handler had already replied before it threw, the flag in reply drops this
                // second answer.
                auto failed = NewParcel();
                FailTask(*failed, MwError::UnknownTask.Code, QByteArray("Task failed: ") + e.what());
                reply(std::move(failed));
            }
            // Counts handlers that returned or threw; a deferred one may still owe its answer at
            // this point. Workers add to it side by side while Stats reads it.
            ++m_tasksRun;
        });
    if (queued) {
        // A quick worker may have replied by now, but its EndRequest waits in the inbox for this
        // thread, so it still comes after this call.
        channel->BeginRequest();
        return;
    }
    RefuseBusy(channel);
}

void TMiddlewareServer::RefuseBusy(TFrameChannel* channel) {
    // Reached when the task queue takes no more and when a password check cannot be queued; both
    // count as the same kind of refusal.
    m_intake.Refuse(MwRefusal::TaskBusy);
    auto busy = NewParcel();
    FailTask(*busy, MwError::ServerBusy.Code,
             m_shutdownDone ? "The node is shutting down." : "The node is busy; try again in a moment.");
    channel->Send(*busy);
}

// ---- shutdown ----

void TMiddlewareServer::Shutdown(std::function<void()> done) {
    // The stored callback doubles as the sign that shutdown has begun, here and in AdmitChannel,
    // RefuseBusy and FinishShutdown. It must therefore not be empty; a second call is ignored and
    // its callback dropped.
    if (m_shutdownDone)
        return;
    m_shutdownDone = std::move(done);
    // The ports close first, so no new connection arrives while the running tasks finish and their
    // answers go out over the open channels.
    m_addressing.Close();
    m_messages.Close();
    m_tasks.Close();
    if (!m_config.Quiet)
        qInfo("shutting down: %d task(s) still running", m_host.UnderWay());
    // Whichever comes first; done may end the node, so nothing follows the close.
    QTimer::singleShot(std::chrono::seconds(m_config.ShutdownSeconds), this, [this] { SayGoodbye(); });
    // The host calls back once its work is done. The timer above covers a task that takes longer
    // than ShutdownSeconds, and SayGoodbye ignores whichever call comes second.
    m_host.Close([this] { SayGoodbye(); });
}

void TMiddlewareServer::SayGoodbye() {
    if (std::exchange(m_goodbyeSaid, true))
        return;
    // The clients learn that this node goes offline, then their connections close once written out.
    TMwParcel offline;
    offline.SetCipherKey(m_config.TransferKey);
    offline.PutCipherString(MwField::OfflineNodeId, m_config.NodeId);
    TMemoryStream image;
    offline.SaveToStream(&image);
    // Sent to the sessions directly, so no push listener sees it.
    m_sessions.Broadcast(PushWire(MwResponse::NodeOffline, image.Bytes()));
    const QList<TFrameChannel*> channels = findChildren<TFrameChannel*>(Qt::FindDirectChildrenOnly);
    // The count is complete before the first disconnect. Otherwise a channel destroyed at once
    // could bring it to 0 while others are still open.
    m_openAtGoodbye = int(channels.size());
    if (m_openAtGoodbye == 0)
        return FinishShutdown();
    for (TFrameChannel* channel : channels) {
        connect(channel, &QObject::destroyed, this, [this] {
            if (--m_openAtGoodbye == 0)
                FinishShutdown();
        });
        // Qt closes the socket only after its pending data has been written, so the offline notice
        // and earlier answers still go out.
        channel->Socket()->disconnectFromHost();
    }
    // A client that does not read would hold its channel open; after kGoodbyeTime the shutdown
    // ends without it.
    QTimer::singleShot(kGoodbyeTime, this, [this] { FinishShutdown(); });
}

void TMiddlewareServer::FinishShutdown() {
    // Called with no channel open, by the last one destroyed or by the timer. The flag is set
    // before the callback runs, so it is called once even if it leads back here.
    if (m_shutdownDone && !std::exchange(m_shutdownFinished, true))
        m_shutdownDone();
}
