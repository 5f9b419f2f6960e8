#include "MiddlewareServer.h"

#include "MwFish.h"
#include "MwProtocol.h"

#include <QHostAddress>
#include <QPointer>
#include <utility>

namespace {

// The server's own error codes, answered on the task port.
constexpr const char* kErrNotATask = "9000001";
constexpr const char* kErrNotAuthenticated = "9000002";
constexpr const char* kErrUnknownTask = "9000003";

bool SameIgnoringCase(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Compares secrets in time that does not depend on where they differ.
bool SameSecret(const QByteArray& a, const QByteArray& b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void Listen(QTcpServer& server, const QByteArray& address, int port, const char* what) {
    if (!server.listen(QHostAddress(QString::fromUtf8(address)), quint16(port)))
        throw std::runtime_error(std::string("cannot listen on the ") + what + " port " + std::to_string(port) + ": " +
                                 server.errorString().toStdString());
}

} // namespace

void FailTask(TMwParcel& response, const QByteArray& code, const QByteArray& text) {
    response.PutBoolean(MwField::ProcessResult, false);
    response.PutCipherString(MwField::ErrorCode, code);
    response.PutCipherString(MwField::ErrorText, text);
}

TMiddlewareServer::TMiddlewareServer(TServerConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config)),
      m_random(m_config.IdSeed != 0 ? m_config.IdSeed : std::random_device{}()) {}

void TMiddlewareServer::Start() {
    Listen(m_addressing, m_config.ListenAddress, m_config.AddressingPort, "addressing");
    Listen(m_messages, m_config.ListenAddress, m_config.MessagePort, "message");
    Listen(m_tasks, m_config.ListenAddress, m_config.TaskPort, "task");
    // Ports picked by the system are the ones the node reports to its clients.
    m_config.AddressingPort = m_addressing.serverPort();
    m_config.MessagePort = m_messages.serverPort();
    m_config.TaskPort = m_tasks.serverPort();
    connect(&m_addressing, &QTcpServer::newConnection, this, [this] { AcceptAddressing(); });
    connect(&m_messages, &QTcpServer::newConnection, this, [this] { AcceptMessage(); });
    connect(&m_tasks, &QTcpServer::newConnection, this, [this] { AcceptTask(); });
}

void TMiddlewareServer::RegisterTask(int taskId, TTaskHandler handler) {
    RegisterDeferredTask(taskId,
                         [handler = std::move(handler)](const TTaskContext& context, const TMwParcel& request,
                                                        std::unique_ptr<TMwParcel> answer, const TTaskReply& reply) {
                             handler(context, request, *answer);
                             reply(std::move(answer));
                         });
}

void TMiddlewareServer::RegisterDeferredTask(int taskId, TDeferredTaskHandler handler) {
    m_handlers[taskId] = std::move(handler);
}

TDeferredTaskHandler TMiddlewareServer::TaskHandler(int taskId) const {
    const auto handler = m_handlers.find(taskId);
    return handler == m_handlers.end() ? TDeferredTaskHandler() : handler->second;
}

std::unique_ptr<TMwParcel> TMiddlewareServer::NewParcel() const {
    auto parcel = std::make_unique<TMwParcel>();
    parcel->SetCipherKey(m_config.TransferKey);
    return parcel;
}

void TMiddlewareServer::PutWebPorts(TMwParcel& parcel) const {
    parcel.PutInteger(MwField::RootWebPort, m_config.WebPort);
    parcel.PutInteger(MwField::RootWsPort, m_config.WsPort);
    parcel.PutInteger(MwField::ThisWebPort, m_config.WebPort);
    parcel.PutInteger(MwField::ThisWsPort, m_config.WsPort);
}

void TMiddlewareServer::PutAddress(TMwParcel& parcel, const QByteArray& address, int msgPort, int taskPort, int webPort,
                                   int wsPort) {
    parcel.PutBoolean(MwField::ProcessResult, true);
    parcel.PutCipherString(MwField::IPAddress, address);
    parcel.PutInteger(MwField::MessagePort, msgPort);
    parcel.PutInteger(MwField::TaskPort, taskPort);
    parcel.PutInteger(MwField::WebPort, webPort);
    parcel.PutInteger(MwField::WsPort, wsPort);
}

qint64 TMiddlewareServer::NewId() {
    qint64 id;
    do
        id = qint64(m_random() >> 2);
    while (id == 0);
    return id;
}

void TMiddlewareServer::PutNodeLists(TMwParcel& parcel) const {
    std::vector<TNodeListEntry> nodes{{m_config.NodeId, m_config.NodeName, 0, m_config.Advertised(),
                                       m_config.MessagePort, m_config.TaskPort, m_config.WebPort, m_config.WsPort}};
    nodes.insert(nodes.end(), m_config.Peers.begin(), m_config.Peers.end());
    QByteArray nodeList, portList;
    WriteNodeLists(nodes, nodeList, portList);
    parcel.PutRawString(MwField::NodeList, nodeList);
    parcel.PutRawString(MwField::PortList, portList);
}

void TMiddlewareServer::PutWelcome(TMwParcel& parcel, const Session& session) const {
    parcel.PutInteger(MwField::ResponseId, MwResponse::Welcome);
    parcel.PutBoolean(MwField::ProcessResult, true);
    parcel.PutInt64(MwField::ConnectionId, session.ConnectionId);
    parcel.PutInt64(MwField::PublicSessionId, session.PublicSessionId);
    const auto seed = static_cast<uint8_t>(session.ConnectionId & 0xFF);
    parcel.PutRawString(MwField::ConnectionVerifyId,
                        EncodeVerifyText(m_config.TransferKey, QByteArray::number(session.ConnectionId), seed));
    parcel.PutRawString(MwField::CompressMode, m_config.CompressMode);
    PutWebPorts(parcel);
    PutNodeLists(parcel);
}

// ---- message port ----

void TMiddlewareServer::AcceptMessage() {
    while (QTcpSocket* socket = m_messages.nextPendingConnection()) {
        auto* channel = new TFrameChannel(socket, m_config.TransferKey, this);
        const qint64 connectionId = NewId();
        Session& session = m_sessions[connectionId];
        session.Channel = channel;
        session.ConnectionId = connectionId;
        session.PublicSessionId = NewId();
        channel->OnParcel = [this, connectionId](TFrameChannel*, TMwParcel& request) {
            const auto it = m_sessions.find(connectionId);
            if (it != m_sessions.end())
                OnMessageRequest(it->second, request);
        };
        channel->OnClosed = [this, connectionId](TFrameChannel*) { m_sessions.erase(connectionId); };
        auto welcome = NewParcel();
        PutWelcome(*welcome, session);
        channel->Send(*welcome);
        if (!m_config.Quiet)
            qInfo("session %lld opened from %s", connectionId, channel->Peer().constData());
    }
}

void TMiddlewareServer::OnMessageRequest(Session& session, TMwParcel& request) {
    if (request.GetCipherString(MwField::SystemFlag) != MwSystemFlag::MessageRequest) {
        session.Channel->Close();
        return;
    }
    const int requestId = request.GetInteger(MwField::RequestId);
    auto answer = NewParcel();
    switch (requestId) {
    case MwRequest::Login:
        Login(session, request);
        return;
    case MwRequest::Heartbeat: {
        const bool known = session.SessionId != 0 && request.GetInt64(MwField::SessionId) == session.SessionId;
        answer->PutInteger(MwField::ResponseId, MwResponse::Heartbeat);
        answer->PutBoolean(MwField::ProcessResult, known);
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
        // Every node of the list reports this node's load: the number of its sessions.
        const double load = double(m_sessions.size());
        std::vector<TLoadNodeRecord> nodes{{m_config.NodeId,
                                            m_config.Advertised(),
                                            m_config.MessagePort,
                                            m_config.TaskPort,
                                            m_config.WebPort,
                                            m_config.WsPort,
                                            load,
                                            {}}};
        for (const TPeerNode& peer : m_config.Peers)
            nodes.push_back(
                {peer.NodeId, peer.NodeAddress, peer.MsgPort, peer.TaskPort, peer.WebPort, peer.WsPort, load, {}});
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

bool TMiddlewareServer::CheckPassword(const QByteArray& user, const QByteArray& password) const {
    for (const auto& [name, account] : m_config.Users)
        if (SameIgnoringCase(name, user))
            return SameSecret(account.Password, password);
    return false;
}

void TMiddlewareServer::Login(Session& session, const TMwParcel& request) {
    const QByteArray user = request.GetCipherString(MwField::UserId);
    const QByteArray password = request.GetCipherString(MwField::UserPassword);
    const QByteArray node = request.GetCipherString(MwField::NodeId);
    auto answer = NewParcel();
    answer->PutInteger(MwField::ResponseId, MwResponse::Login);
    if (!CheckPassword(user, password)) {
        answer->PutBoolean(MwField::ProcessResult, false);
        answer->PutCipherString(MwField::FailReason, "Invalid user id or password.");
        session.Channel->Send(*answer);
        if (!m_config.Quiet)
            qInfo("session %lld: login of '%s' refused", session.ConnectionId, user.constData());
        return;
    }
    if (!SameIgnoringCase(node, m_config.NodeId)) {
        answer->PutBoolean(MwField::ProcessResult, false);
        answer->PutCipherString(MwField::FailReason, "User node " + node + " is not served here.");
        session.Channel->Send(*answer);
        return;
    }
    const auto account = std::find_if(m_config.Users.begin(), m_config.Users.end(),
                                      [&](const auto& entry) { return SameIgnoringCase(entry.first, user); });
    if (account->second.Exclusive) {
        // The newest login of an exclusive user wins; the older sessions are told and end.
        for (auto& [id, other] : m_sessions) {
            if (id != session.ConnectionId && other.SessionId != 0 && SameIgnoringCase(other.UserId, user)) {
                auto notice = NewParcel();
                notice->PutInteger(MwField::ResponseId, MwResponse::UserSupplanted);
                other.Channel->Send(*notice);
                other.SessionId = 0;
            }
        }
    }
    session.UserId = account->first;
    session.SessionId = NewId();
    answer->PutBoolean(MwField::ProcessResult, true);
    answer->PutInt64(MwField::SessionId, session.SessionId);
    answer->PutInt64(MwField::PublicSessionId, session.PublicSessionId);
    answer->PutCipherString(MwField::UserName, account->first);
    answer->PutInteger(MwField::UserType, 1);
    answer->PutCipherString(MwField::UserAttr, "");
    answer->PutCipherString(MwField::UserDesc, "");
    PutWebPorts(*answer);
    PutNodeLists(*answer);
    session.Channel->Send(*answer);
    if (!m_config.Quiet)
        qInfo("session %lld: '%s' logged in", session.ConnectionId, account->first.constData());
}

int TMiddlewareServer::Push(int responseId, const TMwParcel& fields, qint64 connectionId) {
    TMemoryStream image;
    fields.SaveToStream(&image);
    std::vector<QByteArray> reached;
    int delivered = 0;
    for (auto& [id, session] : m_sessions) {
        if (connectionId != 0 && id != connectionId)
            continue;
        auto push = NewParcel();
        push->LoadFromBytes(image.Bytes());
        push->SetCipherKey(m_config.TransferKey);
        push->PutInteger(MwField::ResponseId, responseId);
        session.Channel->Send(*push);
        ++delivered;
        if (!session.UserId.isEmpty())
            reached.push_back(session.UserId);
    }
    if (OnPushed)
        OnPushed(fields, reached);
    return delivered;
}

const TMiddlewareServer::Session* TMiddlewareServer::FindSession(qint64 sessionId) const {
    for (const auto& [id, session] : m_sessions)
        if (session.SessionId != 0 && (session.SessionId == sessionId || session.PublicSessionId == sessionId))
            return &session;
    return nullptr;
}

// ---- addressing port ----

void TMiddlewareServer::AcceptAddressing() {
    while (QTcpSocket* socket = m_addressing.nextPendingConnection()) {
        auto* channel = new TFrameChannel(socket, m_config.TransferKey, this);
        channel->OnParcel = [this](TFrameChannel* from, TMwParcel& request) { OnAddressingRequest(from, request); };
    }
}

void TMiddlewareServer::OnAddressingRequest(TFrameChannel* channel, TMwParcel& request) {
    auto answer = NewParcel();
    const QByteArray nodeId = request.GetCipherString(MwField::NodeId);
    if (request.GetCipherString(MwField::SystemFlag) != MwSystemFlag::AddressingRequest ||
        request.GetInteger(MwField::TaskId) != MwTask::Addressing) {
        FailTask(*answer, kErrNotATask, "Not an addressing request.");
    } else if (SameIgnoringCase(nodeId, m_config.NodeId)) {
        PutAddress(*answer, m_config.Advertised(), m_config.MessagePort, m_config.TaskPort, m_config.WebPort,
                   m_config.WsPort);
    } else {
        const auto peer = std::find_if(m_config.Peers.begin(), m_config.Peers.end(),
                                       [&](const TPeerNode& node) { return SameIgnoringCase(node.NodeId, nodeId); });
        if (peer == m_config.Peers.end()) {
            FailTask(*answer, kErrUnknownTask, "Unknown node " + nodeId + ".");
        } else {
            PutAddress(*answer, peer->NodeAddress, peer->MsgPort, peer->TaskPort, peer->WebPort, peer->WsPort);
        }
    }
    channel->Send(*answer);
}

// ---- task port ----

void TMiddlewareServer::AcceptTask() {
    while (QTcpSocket* socket = m_tasks.nextPendingConnection()) {
        auto* channel = new TFrameChannel(socket, m_config.TransferKey, this);
        channel->OnParcel = [this](TFrameChannel* from, TMwParcel& request) { OnTaskRequest(from, request); };
    }
}

void TMiddlewareServer::OnTaskRequest(TFrameChannel* channel, TMwParcel& request) {
    auto answer = NewParcel();
    TTaskContext context;
    context.Config = &m_config;
    const QByteArray requestUser = request.GetCipherString(MwField::RequestUserId);
    const QByteArray userPart = requestUser.left(requestUser.indexOf('@'));
    bool authenticated = false;
    if (request.GetCipherString(MwField::SystemFlag) != MwSystemFlag::TaskRequest) {
        FailTask(*answer, kErrNotATask, "Not a task request.");
        channel->Send(*answer);
        return;
    }
    if (request.FieldExists(MwField::SessionId)) {
        const Session* session = FindSession(request.GetInt64(MwField::SessionId));
        authenticated = session && SameIgnoringCase(session->UserId, userPart);
        if (authenticated) {
            context.UserId = session->UserId;
            context.SessionId = session->SessionId;
        }
    } else if (request.FieldExists(MwField::AdminId)) {
        const QByteArray admin = request.GetCipherString(MwField::AdminId);
        authenticated = CheckPassword(admin, request.GetCipherString(MwField::AdminPassword));
        context.UserId = admin;
    }
    const int taskId = request.GetInteger(MwField::TaskId);
    if (!authenticated) {
        FailTask(*answer, kErrNotAuthenticated, "Request not authenticated.");
    } else if (const auto handler = m_handlers.find(taskId); handler == m_handlers.end()) {
        FailTask(*answer, kErrUnknownTask, "Unknown task " + QByteArray::number(taskId) + ".");
    } else {
        auto answered = std::make_shared<bool>(false);
        const TTaskReply reply = [channel = QPointer<TFrameChannel>(channel), answered](std::unique_ptr<TMwParcel> a) {
            if (!a || std::exchange(*answered, true) || !channel)
                return;
            channel->Send(*a);
        };
        // A copy: the handler may register another one for its task while it runs.
        const TDeferredTaskHandler run = handler->second;
        try {
            run(context, request, std::move(answer), reply);
        } catch (const std::exception& e) {
            auto failed = NewParcel();
            FailTask(*failed, kErrUnknownTask, QByteArray("Task failed: ") + e.what());
            reply(std::move(failed));
        }
        return;
    }
    channel->Send(*answer);
}
