// The client's session with the middleware server: its configuration, the
// persistent session socket with its send and receive threads and rings, the
// dispatcher that routes what the server sends, connect, addressing, login,
// heartbeat and teardown. Lives on the main thread; the dispatcher and the
// teardown run there, woken by queued invocations from the session threads.
#pragma once

#include "MwParcel.h"
#include "MwSocket.h"
#include "NodeTable.h"
#include "ParcelRing.h"
#include "TaskCommon.h"
#include "ThreadTimer.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TSystemCritical;

struct TLoadNodeRecord {
    QByteArray NodeId;
    QByteArray Address;
    int Value1 = 0;
    int TaskPort = 0;
    int Value3 = 0;
    int Value4 = 0;
    double Load = 0;
    QByteArray Balance;
};

class TUserConnection : public QObject {
public:
    using Event = std::function<void(TUserConnection* sender)>;
    using MessageHook = std::function<void(TMwParcel& message, const QByteArray& fromId)>;
    using RpcHook = std::function<void(TMwParcel& message)>;

    static constexpr int kRequestSlots = 64;
    static constexpr int kResponseSlots = 512;
    static constexpr int kDispatchMs = 50;
    static constexpr int kLoginTimeoutMs = 15000;
    static constexpr int kTeardownMs = 50;

    explicit TUserConnection(QObject* parent = nullptr);
    ~TUserConnection() override;

    // ---- published properties; a refused value is reported as "Invalid" and the old one stays ----
    QByteArray TransferKey() const;
    void SetTransferKey(const QByteArray& value);
    QByteArray RootNodeId() const;
    void SetRootNodeId(const QByteArray& value);
    QByteArray RootNodeAddress() const;
    void SetRootNodeAddress(const QByteArray& value);
    int RootNodeAddressingPort() const { return m_rootAddressingPort; }
    void SetRootNodeAddressingPort(int value);
    QByteArray StandbyRootNodeAddress() const;
    void SetStandbyRootNodeAddress(const QByteArray& value);
    int StandbyRootNodeAddressingPort() const { return m_standbyAddressingPort; }
    void SetStandbyRootNodeAddressingPort(int value);
    QByteArray UserNodeId() const;
    void SetUserNodeId(const QByteArray& value);
    QByteArray UserNodeAddress() const;
    void SetUserNodeAddress(const QByteArray& value);
    int UserNodeMsgPort() const { return m_msgPort; }
    void SetUserNodeMsgPort(int value);
    int UserNodeTaskPort() const { return m_taskPort; }
    void SetUserNodeTaskPort(int value);
    bool InIntraWeb() const { return m_inIntraWeb; }
    void SetInIntraWeb(bool value) { m_inIntraWeb = value; }
    int UserHeartbeatInterval() const { return m_heartbeatInterval; }
    void SetUserHeartbeatInterval(int value);
    QByteArray UserId() const;
    void SetUserId(const QByteArray& value);
    QByteArray UserPassword() const;
    void SetUserPassword(const QByteArray& value);
    bool BalanceQueryEnabled() const { return m_balanceQueryEnabled; }
    void SetBalanceQueryEnabled(bool value) { m_balanceQueryEnabled = value; }
    int BalanceQueryInterval() const { return m_balanceQueryInterval; }
    void SetBalanceQueryInterval(int value) { m_balanceQueryInterval = value; }
    QByteArray SDKVersion() const { return "4.4.2.0"; }

    // ---- session state ----
    bool Connected() const { return m_connected; }
    bool LoggedIn() const { return m_loggedIn; }
    qint64 ConnectionId() const { return m_connectionId; }
    qint64 SessionId() const { return m_sessionId; }
    qint64 PublicSessionId() const { return m_publicSessionId; }
    QByteArray ConnectedHost() const;
    QByteArray CompressMode() const;
    QByteArray LastErrorCode() const;
    QByteArray LastErrorText() const;
    QByteArray UserName() const;
    int UserType() const { return m_userType; }
    QByteArray UserAttr() const;
    QByteArray UserDesc() const;
    int RootWebPort() const { return m_rootWebPort; }
    int RootWsPort() const { return m_rootWsPort; }
    int ThisWebPort() const { return m_thisWebPort; }
    int ThisWsPort() const { return m_thisWsPort; }
    const TNodeTable& NodeTable() const { return m_nodes; }
    std::vector<TLoadNodeRecord> LoadTable() const;
    TTaskIdentity TaskIdentity() const;

    // ---- events (main thread unless stated) ----
    Event OnConnectSuccess, OnConnectFail; // caller of Connect
    Event OnLoginSuccess, OnLoginFail;
    Event OnLogoutSuccess, OnLogoutFail; // never raised: no logout request is sent
    Event OnDisconnect, OnUserSupplant, OnNABArrived;
    Event OnHeartbeatSent, OnLoadQueryStart; // heartbeat timer thread
    Event OnHeartbeatOk, OnLoadQueryEnd;
    MessageHook OnMessageArrived;
    RpcHook OnRpcRequest;

    // ---- rings ----
    bool EnqueueRequest(std::unique_ptr<TMwParcel> parcel);
    std::unique_ptr<TMwParcel> DequeueRequest();
    bool EnqueueResponse(std::unique_ptr<TMwParcel> parcel);
    std::unique_ptr<TMwParcel> DequeueResponse();
    int PendingRequests() const { return m_requests.Count(); }

    // ---- operations ----
    bool Connect();
    bool Login();
    bool Disconnect();
    bool ResolveNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort, int& webPort,
                     int& wsPort);
    bool AddressNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort, int& webPort,
                     int& wsPort);
    // A new parcel keyed with the transfer key, as every parcel for the wire starts.
    std::unique_ptr<TMwParcel> NewParcel() const;

private:
    // socket handlers
    void SocketConnected();
    void SocketClosed(bool isError);
    void FinishDisconnect();
    void StopSessionThreads();
    void UnbindAndCloseSocket();
    // session threads
    void SendLoop();
    void ReceiveLoop();
    bool SendParcel(TMwParcel& parcel);
    // dispatcher
    void ResponseQueued();
    void DispatchResponses();
    void HandleWelcome(const TMwParcel& parcel);
    void HandleLoginResponse(const TMwParcel& parcel);
    void HandleHeartbeatAnswer(const TMwParcel& parcel);
    void HandleLoadAnswer(const TMwParcel& parcel);
    void HandleSupplant();
    void RouteMessage(TMwParcel& parcel, const QByteArray& fromId, bool rpcCheck);
    // heartbeat
    void HeartbeatTick();
    void SendHeartbeat();
    void RequestConnectionInfo();
    void StartLoadQuery();
    // connect helpers
    bool OpenSession(const QByteArray& host);
    void CloseSocket();
    void Fail(const char* code, const QByteArray& text);
    void RunOnOwnerThread(std::function<void()> work);
    void ReadWebPorts(const TMwParcel& parcel);
    bool ResolveAddress(const QByteArray& name, QByteArray& address) const;
    void Raise(const Event& event);
    template <typename Refuse, typename Mirror>
    void AssignNodeText(QByteArray& member, const QByteArray& value, Refuse refuse, const char* message, Mirror mirror);

    mutable std::mutex m_textMutex; // guards the text properties and texts of the state
    QByteArray m_transferKey, m_rootNodeId, m_rootNodeAddress, m_standbyAddress, m_userNodeId, m_userNodeAddress;
    QByteArray m_userId, m_userPassword;
    QByteArray m_connectedHost, m_compressMode = "GZIP", m_lastErrorCode, m_lastErrorText;
    QByteArray m_userName, m_userAttr, m_userDesc;
    std::atomic<int> m_rootAddressingPort{5880}, m_standbyAddressingPort{5880}, m_msgPort{5882}, m_taskPort{5881};
    std::atomic<bool> m_inIntraWeb{false}, m_balanceQueryEnabled{false};
    std::atomic<int> m_heartbeatInterval{150}, m_balanceQueryInterval{60};

    std::atomic<bool> m_connected{false}, m_loggedIn{false}, m_connecting{false}, m_sessionOpen{false};
    std::atomic<bool> m_loginAnswered{false}, m_teardownPending{false};
    std::atomic<qint64> m_connectionId{0}, m_sessionId{0}, m_publicSessionId{0};
    std::atomic<int> m_userType{0}, m_rootWebPort{0}, m_rootWsPort{0}, m_thisWebPort{0}, m_thisWsPort{0};
    std::atomic<std::chrono::system_clock::rep> m_lastHeartbeat{0}, m_lastLoadQuery{0};

    TParcelRing m_requests{kRequestSlots};
    TParcelRing m_responses{kResponseSlots};
    TNodeTable m_nodes;
    mutable std::mutex m_loadMutex;
    std::vector<TLoadNodeRecord> m_loadTable;

    std::unique_ptr<TMwClientSocket> m_socket;
    std::thread m_sendThread, m_receiveThread;
    std::atomic<bool> m_threadsTerminated{false};
    std::unique_ptr<TThreadTimer> m_heartbeatTimer;
    QTimer m_dispatchTimer, m_loginTimer, m_teardownTimer;
    std::atomic<bool> m_dispatchPending{false};
    std::unique_ptr<TSystemCritical> m_systemCritical;
};

// Sends one task request to a node and waits for the answer's parcel image.
bool RunTask(TUserConnection* connection, const QByteArray& targetNodeId, const TMwParcel& request,
             QByteArray& response, int timeoutSec);
