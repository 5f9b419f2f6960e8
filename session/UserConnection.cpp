#include "UserConnection.h"

#include "InvalidValueBox.h"
#include "MwDefaults.h"
#include "MwFish.h"
#include "MwSysUtils.h"
#include "SysCritical.h"

#include <QCoreApplication>
#include <QList>
#include <QThread>
#include <cmath>

namespace {

using SystemClock = std::chrono::system_clock;

SystemClock::rep NowTicks() {
    return SystemClock::now().time_since_epoch().count();
}
SystemClock::rep DayAgoTicks() {
    return (SystemClock::now() - std::chrono::hours(24)).time_since_epoch().count();
}

int64_t RoundedSecondsSince(SystemClock::rep ticks) {
    const auto then = SystemClock::time_point(SystemClock::duration(ticks));
    return (std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now() - then).count() + 500) / 1000;
}

bool SameIgnoringCase(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool IsUnknownAddress(const QByteArray& address) {
    const QByteArray trimmed = address.trimmed();
    return trimmed.isEmpty() || trimmed == "0.0.0.0";
}

bool ValidPort(int port) {
    return port >= 1 && port <= 65535;
}

const QString kInvalidPort = "Invalid server port! (1-65535 allowed)";

} // namespace

TUserConnection::TUserConnection(QObject* parent)
    : QObject(parent), m_transferKey(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())),
      m_socket(std::make_unique<TMwClientSocket>()), m_systemCritical(std::make_unique<TSystemCritical>()) {
    m_dispatchTimer.setSingleShot(true);
    m_dispatchTimer.setInterval(kDispatchMs);
    connect(&m_dispatchTimer, &QTimer::timeout, this, [this] { DispatchResponses(); });
    m_loginTimer.setSingleShot(true);
    m_loginTimer.setInterval(kLoginTimeoutMs);
    connect(&m_loginTimer, &QTimer::timeout, this, [this] {
        m_sessionId = 0;
        m_loggedIn = false;
    });
    m_teardownTimer.setSingleShot(true);
    m_teardownTimer.setInterval(kTeardownMs);
    connect(&m_teardownTimer, &QTimer::timeout, this, [this] { FinishDisconnect(); });
    m_systemCritical->SetActive(true);
}

TUserConnection::~TUserConnection() {
    m_dispatchTimer.stop();
    m_loginTimer.stop();
    m_teardownTimer.stop();
    OnConnectSuccess = OnConnectFail = OnLoginSuccess = OnLoginFail = OnLogoutSuccess = OnLogoutFail = nullptr;
    OnDisconnect = OnUserSupplant = OnNABArrived = OnHeartbeatSent = OnLoadQueryStart = nullptr;
    OnHeartbeatOk = OnLoadQueryEnd = nullptr;
    OnMessageArrived = nullptr;
    OnRpcRequest = nullptr;
    m_heartbeatTimer.reset();
    StopSessionThreads();
    UnbindAndCloseSocket();
    m_systemCritical->SetActive(false);
}

void TUserConnection::Raise(const Event& event) {
    if (event)
        event(this);
}

void TUserConnection::RunOnOwnerThread(std::function<void()> work) {
    if (QThread::currentThread() == thread())
        work();
    else
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

std::unique_ptr<TMwParcel> TUserConnection::NewParcel() const {
    auto parcel = std::make_unique<TMwParcel>();
    parcel->SetCipherKey(TransferKey());
    return parcel;
}

// ---- properties ----

#define FD_TEXT_GETTER(Name, member)                                                                                   \
    QByteArray TUserConnection::Name() const {                                                                         \
        std::lock_guard lock(m_textMutex);                                                                             \
        return member;                                                                                                 \
    }
FD_TEXT_GETTER(TransferKey, m_transferKey)
FD_TEXT_GETTER(RootNodeId, m_rootNodeId)
FD_TEXT_GETTER(RootNodeAddress, m_rootNodeAddress)
FD_TEXT_GETTER(StandbyRootNodeAddress, m_standbyAddress)
FD_TEXT_GETTER(UserNodeId, m_userNodeId)
FD_TEXT_GETTER(UserNodeAddress, m_userNodeAddress)
FD_TEXT_GETTER(UserId, m_userId)
FD_TEXT_GETTER(UserPassword, m_userPassword)
FD_TEXT_GETTER(ConnectedHost, m_connectedHost)
FD_TEXT_GETTER(CompressMode, m_compressMode)
FD_TEXT_GETTER(LastErrorCode, m_lastErrorCode)
FD_TEXT_GETTER(LastErrorText, m_lastErrorText)
FD_TEXT_GETTER(UserName, m_userName)
FD_TEXT_GETTER(UserAttr, m_userAttr)
FD_TEXT_GETTER(UserDesc, m_userDesc)
#undef FD_TEXT_GETTER

void TUserConnection::SetTransferKey(const QByteArray& value) {
    std::unique_lock lock(m_textMutex);
    if (value == m_transferKey)
        return;
    if (value.trimmed().isEmpty()) {
        lock.unlock();
        ShowInvalidValue("Invalid transfer key! ");
        return;
    }
    m_transferKey = value;
}

// The rules the node texts share: a trimmed value equal to the current one (ignoring case)
// changes nothing; a refused one shows its message; a stored one may carry over to a mirror.
template <typename Refuse, typename Mirror>
void TUserConnection::AssignNodeText(QByteArray& member, const QByteArray& value, Refuse refuse, const char* message,
                                     Mirror mirror) {
    std::unique_lock lock(m_textMutex);
    const QByteArray trimmed = value.trimmed();
    if (SameIgnoringCase(trimmed, member))
        return;
    if (refuse(trimmed)) {
        lock.unlock();
        ShowInvalidValue(message);
        return;
    }
    member = value;
    mirror();
}

namespace {

bool HasBlank(const QByteArray& trimmed) {
    return trimmed.contains(' ');
}
bool BlankOrAnyAddress(const QByteArray& trimmed) {
    return trimmed.contains(' ') || trimmed == "0.0.0.0";
}
const char* const kInvalidRootAddress = "Invalid root node address (Please input a valid IP address or domain)! ";

} // namespace

void TUserConnection::SetRootNodeId(const QByteArray& value) {
    AssignNodeText(
        m_rootNodeId, value, [&value](const QByteArray& trimmed) { return HasBlank(trimmed) || value.contains('#'); },
        "Invalid root node id (do not includes space or #, please)! ", [] {});
}

void TUserConnection::SetRootNodeAddress(const QByteArray& value) {
    AssignNodeText(m_rootNodeAddress, value, BlankOrAnyAddress, kInvalidRootAddress, [this, &value] {
        if (SameIgnoringCase(m_userNodeId.trimmed(), m_rootNodeId))
            m_userNodeAddress = value;
    });
}

void TUserConnection::SetStandbyRootNodeAddress(const QByteArray& value) {
    AssignNodeText(m_standbyAddress, value, BlankOrAnyAddress, kInvalidRootAddress, [] {});
}

void TUserConnection::SetUserNodeId(const QByteArray& value) {
    AssignNodeText(m_userNodeId, value, HasBlank, "Invalid node id (do not includes space, please)! ", [this] {
        if (SameIgnoringCase(m_userNodeId.trimmed(), m_rootNodeId))
            m_userNodeAddress = m_rootNodeAddress;
        else if (SameIgnoringCase(m_userNodeAddress.trimmed(), m_rootNodeAddress))
            m_userNodeAddress.clear();
    });
}

void TUserConnection::SetUserNodeAddress(const QByteArray& value) {
    AssignNodeText(m_userNodeAddress, value, HasBlank,
                   "Invalid node address (Please input a valid IP, domain, or '0.0.0.0')! ", [this, &value] {
                       if (SameIgnoringCase(m_userNodeId.trimmed(), m_rootNodeId))
                           m_rootNodeAddress = value;
                   });
}

void TUserConnection::SetUserId(const QByteArray& value) {
    std::lock_guard lock(m_textMutex);
    if (!SameIgnoringCase(value, m_userId))
        m_userId = value;
}

void TUserConnection::SetUserPassword(const QByteArray& value) {
    std::lock_guard lock(m_textMutex);
    m_userPassword = value;
}

#define FD_PORT_SETTER(Name, member)                                                                                   \
    void TUserConnection::Name(int value) {                                                                            \
        if (!ValidPort(value)) {                                                                                       \
            ShowInvalidValue(kInvalidPort);                                                                            \
            return;                                                                                                    \
        }                                                                                                              \
        member = value;                                                                                                \
    }
FD_PORT_SETTER(SetRootNodeAddressingPort, m_rootAddressingPort)
FD_PORT_SETTER(SetStandbyRootNodeAddressingPort, m_standbyAddressingPort)
FD_PORT_SETTER(SetUserNodeMsgPort, m_msgPort)
FD_PORT_SETTER(SetUserNodeTaskPort, m_taskPort)
#undef FD_PORT_SETTER

void TUserConnection::SetUserHeartbeatInterval(int value) {
    if (value < 15 || value > 300) {
        ShowInvalidValue("Invalid value! (Must be 15-300 seconds)");
        return;
    }
    m_heartbeatInterval = value;
}

std::vector<TLoadNodeRecord> TUserConnection::LoadTable() const {
    std::lock_guard lock(m_loadMutex);
    return m_loadTable;
}

TTaskIdentity TUserConnection::TaskIdentity() const {
    std::lock_guard lock(m_textMutex);
    return {m_loggedIn, m_userId, m_userPassword, m_userNodeId, m_sessionId, m_publicSessionId};
}

void TUserConnection::Fail(const char* code, const QByteArray& text) {
    std::lock_guard lock(m_textMutex);
    m_lastErrorCode = code;
    m_lastErrorText = text;
}

// ---- rings ----

bool TUserConnection::EnqueueRequest(std::unique_ptr<TMwParcel> parcel) {
    return m_requests.Put(std::move(parcel));
}

std::unique_ptr<TMwParcel> TUserConnection::DequeueRequest() {
    return TakenParcel(m_requests.Take());
}

bool TUserConnection::EnqueueResponse(std::unique_ptr<TMwParcel> parcel) {
    if (!m_responses.Put(std::move(parcel)))
        return false;
    QMetaObject::invokeMethod(
        this, [this] { ResponseQueued(); }, Qt::QueuedConnection);
    return true;
}

std::unique_ptr<TMwParcel> TUserConnection::DequeueResponse() {
    return TakenParcel(m_responses.Take());
}

// ---- dispatcher ----

void TUserConnection::ResponseQueued() {
    if (m_dispatchPending)
        return;
    m_dispatchPending = true;
    m_dispatchTimer.start();
}

void TUserConnection::RouteMessage(TMwParcel& parcel, const QByteArray& fromId, bool rpcCheck) {
    if (rpcCheck && parcel.FieldExists("P2SP_RPC_Request")) {
        if (OnRpcRequest)
            OnRpcRequest(parcel);
        return;
    }
    if (OnMessageArrived)
        OnMessageArrived(parcel, fromId);
}

void TUserConnection::DispatchResponses() {
    m_dispatchTimer.stop();
    while (std::unique_ptr<TMwParcel> parcel = DequeueResponse()) {
        const int responseId = parcel->GetInteger("ResponseId");
        const QByteArray systemId = "system@" + UserNodeId();
        switch (responseId) {
        case 1:
            HandleLoginResponse(*parcel);
            break;
        case 2:
            HandleHeartbeatAnswer(*parcel);
            break;
        case 3:
            m_loggedIn = false; // the remains of a logout: the session stays open
            break;
        case 4:
        case 5:
        case 22:
        case 23:
        case 24:
        case 25:
        case 26:
            RouteMessage(*parcel, parcel->GetCipherString("FromUserId"), true);
            break;
        case 21:
            RouteMessage(*parcel, parcel->GetCipherString("FromPluginId"), true);
            break;
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
            m_nodes.ApplyNodePush(responseId, *parcel);
            RouteMessage(*parcel, systemId, false);
            break;
        case 11:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
            RouteMessage(*parcel, systemId, false);
            break;
        case 19:
        case 20:
            RouteMessage(*parcel, systemId, true);
            break;
        case 12:
            HandleSupplant();
            break;
        case 8888:
            HandleLoadAnswer(*parcel);
            break;
        case 9999:
            HandleWelcome(*parcel);
            break;
        default:
            break;
        }
    }
    m_dispatchPending = false;
}

void TUserConnection::ReadWebPorts(const TMwParcel& parcel) {
    m_rootWebPort = parcel.GetInteger("RootWebPort");
    m_rootWsPort = parcel.GetInteger("RootWsPort");
    m_thisWebPort = parcel.GetInteger("ThisWebPort");
    m_thisWsPort = parcel.GetInteger("ThisWsPort");
}

void TUserConnection::HandleWelcome(const TMwParcel& parcel) {
    if (!parcel.GetBoolean("ProcessResult"))
        return;
    if (parcel.FieldExists("ConnectionId"))
        m_connectionId = parcel.GetInt64("ConnectionId");
    if (parcel.FieldExists("PublicSessionId"))
        m_publicSessionId = parcel.GetInt64("PublicSessionId");
    ReadWebPorts(parcel);
    m_nodes.MergeNodeList(parcel.GetRawString("NodeList"), parcel.GetRawString("PortList"));
    Raise(OnNABArrived);
    if (parcel.FieldExists("ConnectionVerifyId")) {
        // The server proves that it holds our transfer key.
        bool verified = false;
        try {
            verified = DecodeVerifyText(parcel.GetRawString("ConnectionVerifyId"),
                                        QByteArray::number(m_connectionId.load())) == TransferKey();
        } catch (const EConvertError&) {
        }
        m_connected = verified;
    } else {
        m_connected = true;
    }
    if (parcel.FieldExists("CompressMode")) {
        std::lock_guard lock(m_textMutex);
        m_compressMode = parcel.GetRawString("CompressMode");
    }
    m_connecting = false;
}

void TUserConnection::HandleLoginResponse(const TMwParcel& parcel) {
    m_loginAnswered = true;
    if (parcel.GetBoolean("ProcessResult")) {
        m_sessionId = parcel.GetInt64("SessionId");
        m_publicSessionId = parcel.GetInt64("PublicSessionId");
        {
            std::lock_guard lock(m_textMutex);
            m_userName = parcel.GetCipherString("UserName");
            m_userAttr = parcel.GetCipherString("UserAttr");
            m_userDesc = parcel.GetCipherString("UserDesc");
        }
        m_userType = parcel.GetInteger("UserType");
        ReadWebPorts(parcel);
        m_nodes.MergeNodeList(parcel.GetRawString("NodeList"), parcel.GetRawString("PortList"));
        m_loggedIn = true;
        m_loginTimer.stop();
        m_lastHeartbeat = NowTicks();
        Raise(OnLoginSuccess);
        return;
    }
    Fail("01001", parcel.GetCipherString("FailReason"));
    m_loginTimer.stop();
    m_sessionId = 0;
    CloseSocket();
    PumpWait(50);
    Raise(OnLoginFail);
}

void TUserConnection::HandleHeartbeatAnswer(const TMwParcel& parcel) {
    if (parcel.GetBoolean("ProcessResult")) {
        m_publicSessionId = parcel.GetInt64("PublicSessionId");
        m_nodes.MergeNodeList(parcel.GetRawString("NodeList"), parcel.GetRawString("PortList"));
        Raise(OnNABArrived);
    }
    Raise(OnHeartbeatOk);
}

void TUserConnection::HandleLoadAnswer(const TMwParcel& parcel) {
    const QByteArray list = parcel.GetRawString("BalanceNodeList");
    if (parcel.GetBoolean("ProcessResult") && list.contains('\r')) {
        QList<QByteArray> lines = list.split('\r');
        lines.removeLast();
        std::vector<TLoadNodeRecord> table;
        for (const QByteArray& line : lines) {
            const QList<QByteArray> columns = line.split('\t');
            TLoadNodeRecord record;
            record.NodeId = columns.value(0);
            record.Address = columns.value(1);
            record.Value1 = columns.value(2).toInt();
            record.TaskPort = columns.value(3).toInt();
            record.Value3 = columns.value(4).toInt();
            record.Value4 = columns.value(5).toInt();
            record.Load = columns.value(6).toDouble();
            record.Balance = columns.mid(7).join('\t');
            table.push_back(std::move(record));
        }
        std::lock_guard lock(m_loadMutex);
        m_loadTable = std::move(table);
    }
    Raise(OnLoadQueryEnd);
}

void TUserConnection::HandleSupplant() {
    m_loggedIn = false;
    Raise(OnUserSupplant);
    CloseSocket();
}

// ---- heartbeat ----

// The thread timer starts its interval afresh after each call, so a tick never overlaps the next.
void TUserConnection::HeartbeatTick() {
    if (!m_connected)
        return; // the session is ending: the disconnect handler has switched the heartbeat off
    if (RoundedSecondsSince(m_lastHeartbeat) >= m_heartbeatInterval - 10) {
        if (m_loggedIn)
            SendHeartbeat();
        else
            RequestConnectionInfo();
        m_lastHeartbeat = NowTicks();
    } else if (m_balanceQueryEnabled && RoundedSecondsSince(m_lastLoadQuery) >= m_balanceQueryInterval) {
        StartLoadQuery();
        m_lastLoadQuery = NowTicks();
    }
}

void TUserConnection::SendHeartbeat() {
    if (!m_loggedIn) {
        RequestConnectionInfo();
        return;
    }
    std::unique_ptr<TMwParcel> request;
    try {
        request = NewParcel();
        request->PutCipherString("SystemFlag", "Message_Request");
        request->PutInteger("RequestId", 2);
        request->PutInt64("SessionId", m_sessionId);
    } catch (...) {
        return;
    }
    if (EnqueueRequest(std::move(request)))
        Raise(OnHeartbeatSent);
}

void TUserConnection::RequestConnectionInfo() {
    try {
        auto request = NewParcel();
        request->PutCipherString("SystemFlag", "Message_Request");
        request->PutInteger("RequestId", 9999);
        EnqueueRequest(std::move(request));
    } catch (...) {
    }
}

void TUserConnection::StartLoadQuery() {
    std::unique_ptr<TMwParcel> request;
    try {
        request = NewParcel();
        request->PutCipherString("SystemFlag", "Message_Request");
        request->PutInteger("RequestId", 8888);
    } catch (...) {
        return;
    }
    if (EnqueueRequest(std::move(request)))
        Raise(OnLoadQueryStart);
}

// ---- socket handlers and teardown ----

void TUserConnection::SocketConnected() {
    m_connected = true;
    m_connecting = false;
    m_lastHeartbeat = DayAgoTicks();
    m_lastLoadQuery = DayAgoTicks();
    m_sessionOpen = true;
    StopSessionThreads(); // threads of an earlier session that no teardown collected
    m_threadsTerminated = false;
    m_sendThread = std::thread([this] { SendLoop(); });
    m_receiveThread = std::thread([this] { ReceiveLoop(); });
}

void TUserConnection::SocketClosed(bool /*isError*/) {
    RunOnOwnerThread([this] { m_loginTimer.stop(); });
    m_connected = false; // also silences the heartbeat ticks until the teardown ends the timer
    m_connecting = false;
    m_loggedIn = false;
    if (m_sessionOpen.exchange(false)) { // the threads of an opened session need the teardown
        m_teardownPending = true;
        RunOnOwnerThread([this] { m_teardownTimer.start(); });
    }
    m_connectionId = 0;
}

void TUserConnection::StopSessionThreads() {
    m_threadsTerminated = true;
    m_requests.Wake();
    if (m_sendThread.joinable())
        m_sendThread.join();
    if (m_receiveThread.joinable())
        m_receiveThread.join();
}

void TUserConnection::UnbindAndCloseSocket() {
    m_socket->OnConnect = m_socket->OnDisconnect = nullptr;
    m_socket->OnError = nullptr;
    CloseSocket();
}

void TUserConnection::FinishDisconnect() {
    m_teardownTimer.stop();
    if (m_heartbeatTimer) {
        m_heartbeatTimer->SetEnabled(false);
        m_heartbeatTimer.reset(); // terminates and waits for its thread
    }
    StopSessionThreads();
    m_connectionId = 0;
    m_sessionId = 0;
    m_publicSessionId = 0;
    m_requests.Reset();
    m_responses.Reset();
    m_nodes.Clear();
    UnbindAndCloseSocket();
    m_socket = std::make_unique<TMwClientSocket>();
    m_teardownPending = false;
    Raise(OnDisconnect);
}

void TUserConnection::CloseSocket() {
    try {
        m_socket->Socket()->Close(true);
    } catch (...) {
    }
}

bool TUserConnection::Disconnect() {
    m_connecting = false;
    if (!m_connected && !m_sessionOpen)
        return true;
    CloseSocket();
    PumpWait(50);
    PumpWhile([this] { return m_sessionOpen.load() || m_teardownPending.load(); }, 30000);
    PumpWait(50);
    return true;
}

// ---- connect, login, addressing ----

bool TUserConnection::ResolveAddress(const QByteArray& name, QByteArray& address) const {
    const QByteArray trimmed = name.trimmed();
    if (IsIPv4Text(trimmed)) {
        address = trimmed;
        return true;
    }
    return ResolveHostIPv4(trimmed, address);
}

bool TUserConnection::OpenSession(const QByteArray& host) {
    m_socket->SetClientType(ctNonBlocking);
    m_socket->OnConnect = [this](TMwClientSocket*, TMwCustomWinSocket*) { SocketConnected(); };
    m_socket->OnDisconnect = [this](TMwClientSocket*, TMwCustomWinSocket*) { SocketClosed(false); };
    m_socket->OnError = [this](TMwClientSocket*, TMwCustomWinSocket*, TErrorEvent, int& code) {
        code = 0; // errors end in the close and the teardown, never in an exception
        SocketClosed(true);
    };
    m_connecting = true;
    m_socket->SetHost(host);
    m_socket->SetPort(m_msgPort);
    m_socket->SetActive(true);
    PumpWhile([this] { return m_connecting.load(); }, 30000);
    m_connecting = false;
    if (m_connected)
        PumpWhile([this] { return m_connectionId == 0 && m_connected; }, 30000);
    return m_connected;
}

bool TUserConnection::Connect() {
    if (m_connected) {
        Raise(OnConnectSuccess);
        return true;
    }
    // The teardown of an earlier session finishes before a new one starts.
    PumpWhile([this] { return m_teardownPending.load(); }, 5000);
    m_connectionId = 0;
    const QByteArray rootId = RootNodeId().trimmed(), userId = UserNodeId().trimmed();
    if (rootId.isEmpty() || userId.isEmpty() ||
        (IsUnknownAddress(RootNodeAddress()) && IsUnknownAddress(UserNodeAddress()))) {
        Fail("01001", "Invalid properties of userconnection component.");
        Raise(OnConnectFail);
        return false;
    }
    const bool userIsRoot = SameIgnoringCase(userId, rootId);
    if (userIsRoot) {
        std::lock_guard lock(m_textMutex);
        m_userNodeAddress = m_rootNodeAddress;
    }

    // Locate the user node.
    QByteArray host;
    bool located = false;
    const QByteArray userAddress = UserNodeAddress().trimmed();
    if (IsIPv4Text(userAddress)) {
        host = userAddress;
        located = true;
    } else if (!IsUnknownAddress(userAddress)) {
        located = ResolveHostIPv4(userAddress, host);
        if (located) {
            std::lock_guard lock(m_textMutex);
            m_userNodeAddress = host;
        }
    } else {
        int msgPort = 0, taskPort = 0, webPort = 0, wsPort = 0;
        located = AddressNode(userId, host, msgPort, taskPort, webPort, wsPort);
        if (located) {
            std::lock_guard lock(m_textMutex);
            m_userNodeAddress = host;
            m_msgPort = msgPort;
        }
    }
    {
        std::lock_guard lock(m_textMutex);
        m_connectedHost = host;
    }

    bool ok = false;
    if (!located) {
        Fail("01002", "Addressing user node failed.");
    } else {
        try {
            const bool opened = OpenSession(host);
            ok = opened && m_connectionId != 0;
            if (!m_connected && m_connectionId != 0) {
                // The welcome failed the transfer-key check: an unverified peer does not count as connected.
                CloseSocket();
                Fail("01009", "Connection verification failed.");
            } else if (m_connected && m_connectionId == 0) {
                Fail("01006", "No connectionid received.");
            } else if (!m_connected) {
                m_socket->OnConnect = m_socket->OnDisconnect = nullptr;
                CloseSocket();
                Fail("01003", "Connect to server [" + host + ":" + QByteArray::number(m_msgPort.load()) + "] failed.");
            }
        } catch (const std::exception&) {
            m_connecting = false;
            CloseSocket();
            Fail("01004", "Exception on connecting to user node server.");
        }
    }

    const QByteArray standby = StandbyRootNodeAddress().trimmed();
    if (!ok && userIsRoot && !standby.isEmpty()) {
        QByteArray standbyHost;
        if (!ResolveAddress(standby, standbyHost)) {
            Fail("01005", "Addressing target node failed.");
            Raise(OnConnectFail);
            return false;
        }
        {
            std::lock_guard lock(m_textMutex);
            m_connectedHost = standbyHost;
        }
        try {
            ok = OpenSession(standbyHost) && m_connected && m_connectionId != 0;
            if (!ok) {
                CloseSocket();
                Fail("01007", "Connect to node server failed.");
            }
        } catch (const std::exception&) {
            m_connecting = false;
            CloseSocket();
            Fail("01008", "Connect to node server failed.");
        }
    }

    if (!ok) {
        Raise(OnConnectFail);
        return false;
    }
    m_lastHeartbeat = DayAgoTicks();
    m_heartbeatTimer.reset();
    m_heartbeatTimer = std::make_unique<TThreadTimer>(2000, 1, [this](int) { HeartbeatTick(); });
    m_heartbeatTimer->SetEnabled(!m_inIntraWeb);
    Raise(OnConnectSuccess);
    return true;
}

bool TUserConnection::Login() {
    if (!m_connected) {
        Fail("02001", "Not connected before user login.");
        Raise(OnLoginFail);
        return false;
    }
    if (m_loggedIn) {
        Raise(OnLoginSuccess);
        return true;
    }
    std::unique_ptr<TMwParcel> request;
    try {
        request = NewParcel();
        request->PutCipherString("SystemFlag", "Message_Request");
        request->PutInteger("RequestId", 1);
        request->PutCipherString("UserId", UserId());
        request->PutCipherString("UserPassword", UserPassword());
        request->PutCipherString("NodeId", UserNodeId());
    } catch (...) {
        Fail("02002", "Generate login request failed.");
        Raise(OnLoginFail);
        return false;
    }
    const QByteArray errorBefore = LastErrorCode() + LastErrorText();
    m_loginAnswered = false;
    m_loginTimer.start();
    if (!EnqueueRequest(std::move(request))) {
        m_loginTimer.stop();
        Fail("02004", "Request queue full.");
        Raise(OnLoginFail);
        CloseSocket();
        return false;
    }
    PumpWhile([this] { return m_loginTimer.isActive(); }, kLoginTimeoutMs + 1000);
    if (m_loggedIn)
        return true;
    if (!m_loginAnswered && LastErrorCode() + LastErrorText() == errorBefore)
        Fail("02003", "Login timeout.");
    if (!m_loginAnswered)
        Raise(OnLoginFail); // a rejection raised it already
    CloseSocket();
    return false;
}

bool TUserConnection::AddressNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort,
                                  int& webPort, int& wsPort) {
    auto request = NewParcel();
    request->PutCipherString("SystemFlag", "Addressing_Request");
    request->PutInteger("TaskId", 1);
    request->PutCipherString("NodeId", nodeId);
    QByteArray wire, response;
    request->ToWireBytes(wire);

    QByteArray root;
    if (!ResolveAddress(RootNodeAddress(), root))
        return false;
    bool ok = RunTaskAt(root, m_rootAddressingPort, wire, response, 45);
    const QByteArray standby = StandbyRootNodeAddress().trimmed();
    if (!ok && !standby.isEmpty()) {
        QByteArray standbyAddress;
        if (!ResolveAddress(standby, standbyAddress))
            return false;
        ok = RunTaskAt(standbyAddress, m_standbyAddressingPort, wire, response, 45);
    }
    if (!ok)
        return false;
    TMwParcel answer;
    answer.SetCipherKey(TransferKey());
    if (!answer.LoadFromBytes(response) || answer.FieldCount() == 0 || !answer.GetBoolean("ProcessResult"))
        return false;
    address = SameIgnoringCase(nodeId.trimmed(), RootNodeId().trimmed()) ? RootNodeAddress()
                                                                         : answer.GetCipherString("IPAddress");
    msgPort = answer.GetInteger("MessagePort");
    taskPort = answer.GetInteger("TaskPort");
    webPort = answer.FieldExists("WebPort") ? answer.GetInteger("WebPort") : 1880;
    wsPort = answer.FieldExists("WsPort") ? answer.GetInteger("WsPort") : 1881;
    return true;
}

bool TUserConnection::ResolveNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort,
                                  int& webPort, int& wsPort) {
    address = "0.0.0.0";
    msgPort = taskPort = 0;
    const QByteArray id = nodeId.trimmed();
    if (SameIgnoringCase(id, UserNodeId().trimmed())) {
        if (IsUnknownAddress(UserNodeAddress()) && !m_connected)
            return false;
        address = ConnectedHost();
        msgPort = m_msgPort;
        taskPort = m_taskPort;
        webPort = m_thisWebPort;
        wsPort = m_thisWsPort;
        return true;
    }
    const QByteArray rootId = RootNodeId().trimmed();
    if (SameIgnoringCase(id, rootId)) {
        if (IsUnknownAddress(RootNodeAddress()) || !ResolveAddress(RootNodeAddress(), address))
            return false;
        msgPort = m_msgPort;
        taskPort = m_taskPort;
        webPort = m_rootWebPort;
        wsPort = m_rootWsPort;
        return true;
    }
    // Other nodes are "name#root".
    const qsizetype hash = id.indexOf('#');
    if (hash < 1 || !SameIgnoringCase(id.mid(hash + 1), rootId))
        return false;
    try {
        std::lock_guard lock(m_nodes.Lock());
        const std::optional<TNodeAddressRecord> entry = m_nodes.Find(id);
        QByteArray resolved;
        if (entry && (IsIPv4Text(entry->NodeAddress) ||
                      (!IsUnknownAddress(entry->NodeAddress) && ResolveHostIPv4(entry->NodeAddress, resolved)))) {
            address = IsIPv4Text(entry->NodeAddress) ? entry->NodeAddress : resolved;
            msgPort = entry->MsgPort;
            taskPort = entry->TaskPort;
            webPort = entry->WebPort;
            wsPort = entry->WsPort;
            return true;
        }
        if (!AddressNode(id, address, msgPort, taskPort, webPort, wsPort))
            return false;
        m_nodes.StoreResolved(entry ? entry->NodeId : id, address, msgPort, taskPort, webPort, wsPort);
        return true;
    } catch (...) {
        return false;
    }
}

bool RunTask(TUserConnection* connection, const QByteArray& targetNodeId, const TMwParcel& request,
             QByteArray& response, int timeoutSec) {
    QByteArray address;
    int msgPort = 0, taskPort = 0, webPort = 0, wsPort = 0;
    if (!connection || !connection->ResolveNode(targetNodeId, address, msgPort, taskPort, webPort, wsPort))
        return false;
    QByteArray wire;
    if (!request.ToWireBytes(wire))
        return false;
    return RunTaskAt(address, taskPort, wire, response, timeoutSec, [connection] { return connection->Connected(); });
}
