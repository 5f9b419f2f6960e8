// The client's session with the middleware server, as the component the rest
// of the program sees: its published properties and events, its session state,
// Connect, Login and Disconnect, and the dispatcher that routes what the server
// sends. The jobs behind it live in units of their own: the settings value,
// the session channel (socket, threads, rings), the heartbeat and the node
// locator.
//
// Threads. The component lives on the main thread; its dispatcher and the
// teardown of an ended session run there. Connect, Login and Disconnect may be
// called from any thread: Connect and Login run one at a time (a call from
// another thread waits for the one under way, processing its own events; one
// nested in a call under way on the same thread is refused), and Disconnect
// calls off whichever is under way. While they wait they process the calling
// thread's events. The session's socket reports to the thread that called
// Connect until the session's own threads take it over.
#pragma once

#include "CallbackGate.h"
#include "ConnectionSettings.h"
#include "Heartbeat.h"
#include "Mutex.h"
#include "MwErrors.h"
#include "MwParcel.h"
#include "MwProtocol.h"
#include "NodeLocator.h"
#include "NodeTable.h"
#include "OperationGate.h"
#include "PumpWait.h"
#include "SessionChannel.h"
#include "SessionMachine.h"
#include "TaskCommon.h"
#include "ThreadMailbox.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class TAbortSignal;
class TSystemCritical;

class TUserConnection : public QObject {
public:
    using Event = std::function<void(TUserConnection* sender)>;
    using MessageHook = std::function<void(TMwParcel& message, const QByteArray& fromId)>;
    using RpcHook = std::function<void(TMwParcel& message)>;

    static constexpr int kRequestSlots = TSessionChannel::kRequestSlots;
    static constexpr int kResponseSlots = TSessionChannel::kResponseSlots;
    static constexpr int kDispatchMs = 50;
    static constexpr int kLoginTimeoutMs = 15000;
    static constexpr int kTeardownMs = 50;
    static constexpr int kOpenTimeoutMs = 30000;
    static constexpr int kWelcomeTimeoutMs = 30000;

    explicit TUserConnection(QObject* parent = nullptr);
    // Calls off whatever is under way and waits for calls on other threads to leave.
    ~TUserConnection() override;

    // ---- published properties; a refused value is reported as "Invalid" and the old one stays ----
    QByteArray TransferKey() const;
    void SetTransferKey(QByteArray value);
    QByteArray RootNodeId() const;
    void SetRootNodeId(QByteArray value);
    QByteArray RootNodeAddress() const;
    void SetRootNodeAddress(QByteArray value);
    int RootNodeAddressingPort() const;
    void SetRootNodeAddressingPort(int value);
    QByteArray StandbyRootNodeAddress() const;
    void SetStandbyRootNodeAddress(QByteArray value);
    int StandbyRootNodeAddressingPort() const;
    void SetStandbyRootNodeAddressingPort(int value);
    QByteArray UserNodeId() const;
    void SetUserNodeId(QByteArray value);
    QByteArray UserNodeAddress() const;
    void SetUserNodeAddress(QByteArray value);
    int UserNodeMsgPort() const;
    void SetUserNodeMsgPort(int value);
    int UserNodeTaskPort() const;
    void SetUserNodeTaskPort(int value);
    bool InIntraWeb() const;
    void SetInIntraWeb(bool value);
    int UserHeartbeatInterval() const;
    void SetUserHeartbeatInterval(int value);
    QByteArray UserId() const;
    void SetUserId(QByteArray value);
    QByteArray UserPassword() const;
    void SetUserPassword(QByteArray value);
    bool BalanceQueryEnabled() const;
    void SetBalanceQueryEnabled(bool value);
    int BalanceQueryInterval() const;
    void SetBalanceQueryInterval(int value);
    QByteArray SDKVersion() const { return "4.4.2.0"; }
    // All the properties above at once, as a value; settings worked out elsewhere (a settings file, by
    // the same rules) replace them whole, with no "Invalid" box.
    TConnectionSettings Settings() const;
    void SetSettings(const TConnectionSettings& settings);

    // ---- session state ----
    bool Connected() const;
    bool LoggedIn() const;
    qint64 ConnectionId() const;
    qint64 SessionId() const;
    qint64 PublicSessionId() const;
    QByteArray ConnectedHost() const;
    QByteArray CompressMode() const;
    QByteArray LastErrorCode() const;
    QByteArray LastErrorText() const;
    QByteArray UserName() const;
    int UserType() const;
    QByteArray UserAttr() const;
    QByteArray UserDesc() const;
    int RootWebPort() const;
    int RootWsPort() const;
    int ThisWebPort() const;
    int ThisWsPort() const;
    const TNodeTable& NodeTable() const { return m_nodes; }
    std::vector<TLoadNodeRecord> LoadTable() const;
    TTaskIdentity TaskIdentity() const;
    // Raised when the session stops counting as connected; a task exchange for this session watches it.
    std::shared_ptr<TAbortSignal> SessionDropSignal() const;

    // ---- events (main thread unless stated) ----
    Event OnConnectSuccess, OnConnectFail; // caller of Connect
    Event OnLoginSuccess, OnLoginFail;     // caller of Login, or the dispatcher
    Event OnLogoutSuccess, OnLogoutFail;   // never raised: no logout request is sent
    Event OnDisconnect, OnUserSupplant, OnNABArrived;
    Event OnHeartbeatSent, OnLoadQueryStart; // heartbeat timer thread
    Event OnHeartbeatOk, OnLoadQueryEnd;
    MessageHook OnMessageArrived;
    RpcHook OnRpcRequest;

    // ---- rings ----
    bool EnqueueRequest(std::unique_ptr<TMwParcel> parcel);
    std::unique_ptr<TMwParcel> DequeueRequest();
    // A parcel for the dispatcher, as if it had come in on the session now open.
    bool EnqueueResponse(std::unique_ptr<TMwParcel> parcel);
    std::unique_ptr<TMwParcel> DequeueResponse();
    int PendingRequests() const { return m_channel.PendingRequests(); }

    // ---- operations ----
    bool Connect();
    bool Login();
    bool Disconnect();
    // A Connect or Login is under way, on whatever thread.
    bool Busy() const { return m_operations.Held(); }
    // A session has ended and its teardown (threads, rings, socket, the disconnect event) is still
    // to run on the connection's thread. Once it has, nothing of that session raises anything.
    bool TeardownPending() const { return Machine().TeardownDue != 0; }
    // While it lives, the Connect and Login calls of the calling thread, and the login answers they
    // wait for, raise none of the connection's connect and login events: a recovery reports with the
    // reconnector's own events, and the bindings themselves are left alone.
    class TQuietCalls {
    public:
        explicit TQuietCalls(const TUserConnection& connection);
        ~TQuietCalls();
        TQuietCalls(const TQuietCalls&) = delete;
        TQuietCalls& operator=(const TQuietCalls&) = delete;

    private:
        const TUserConnection* m_previous;
    };
    bool ResolveNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort, int& webPort,
                     int& wsPort);
    bool AddressNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort, int& webPort,
                     int& wsPort);
    // A new parcel keyed with the transfer key, as every parcel for the wire starts.
    std::unique_ptr<TMwParcel> NewParcel() const;

private:
    friend bool RunTask(TUserConnection* connection, const QByteArray& targetNodeId, const TMwParcel& request,
                        QByteArray& response, int timeoutSec);

    // The session's data beside its phase; the notes say who writes what.
    struct TSessionState {
        TSessionMachine Machine;                                     // every change goes through ApplyLocked
        qint64 ConnectionId = 0, SessionId = 0, PublicSessionId = 0; // the welcome and login answers
        QByteArray ConnectedHost, CompressMode = "GZIP";             // Connect; the welcome
        QByteArray LastErrorCode, LastErrorText;                     // Fail
        uint64_t ErrorsRecorded = 0;
        QByteArray UserName, UserAttr, UserDesc; // the login answer
        int UserType = 0, RootWebPort = 0, RootWsPort = 0, ThisWebPort = 0, ThisWsPort = 0;
        std::shared_ptr<TAbortSignal> SessionDrop; // raised when the session stops counting as connected
    };
    enum class TLoginOutcome { Failed, Rejected, AlreadyLoggedIn, Accepted };
    class TCall;

    // settings
    template <typename Setter, typename Value> void Assign(Setter setter, const Value& value);
    template <typename Member> Member Setting(Member TConnectionSettings::*member) const;
    TResolveView ResolveViewOf() const;
    // state
    void Fail(const TMwError& error, const QByteArray& detail = {});
    void FailLocked(const TMwError& error, const QByteArray& detail = {}) REQUIRES(m_stateMutex);
    // Moves the session by one event and carries out the part of the effects that belongs under the
    // lock (the link: sending, and the drop signal, which `drop` supplies when it comes up).
    TSessionEffects ApplyLocked(const TSessionEvent& event, std::shared_ptr<TAbortSignal> drop = nullptr)
        REQUIRES(m_stateMutex);
    TSessionMachine Machine() const;
    // Processes the calling thread's events until satisfied or the time-out; false unless satisfied.
    bool Wait(const std::function<bool()>& satisfied, int timeoutMs);
    void Raise(const Event& event);
    // The connect and login events, which a TQuietCalls on this thread silences.
    void RaiseOperationEvent(const Event& event);
    // Connect and Login, one at a time
    bool BeginOperation(TCall& call, const TMwError& refused, const Event& failed);
    void EndOperation();
    void CancelOperation();
    bool ConnectSteps(TCall& call);
    bool OpenSession(TCall& call, const QByteArray& host, bool firstAttempt);
    bool ConnectToStandby(TCall& call, const QByteArray& standby);
    bool ConnectToAnotherNode(TCall& call, const QByteArray& failedHost);
    bool SocketNeverOpened() const; // the last attempt's error says so
    void EndFailedAttempt(TCall& call, uint64_t session);
    bool WaitForTeardown(TCall& call);
    TLoginOutcome LoginSteps(TCall& call);
    // socket handlers and teardown
    void SocketOpened(uint64_t session);
    void SocketClosed(uint64_t session);
    void FinishDisconnect();
    void CloseSocket();
    // Runs work on the connection's own thread later, unless the connection has gone by then.
    void PostHome(std::function<void(TUserConnection&)> work);
    // dispatcher
    void ResponseQueued();
    void DispatchResponses();
    void Route(TMwParcel& parcel, uint64_t session);
    bool IsOpen(uint64_t session) const;
    bool Stale(uint64_t session, const char* what) const;
    void HandleWelcome(const TMwParcel& parcel, uint64_t session);
    void HandleLoginResponse(const TMwParcel& parcel, uint64_t session);
    void HandleHeartbeatAnswer(const TMwParcel& parcel, uint64_t session);
    void HandleLoadAnswer(const TMwParcel& parcel, uint64_t session);
    void HandleSupplant(uint64_t session);
    void RouteMessage(TMwParcel& parcel, const QByteArray& fromId, bool rpcCheck);
    void ReadWebPortsLocked(const TMwParcel& parcel) REQUIRES(m_stateMutex);
    // heartbeat
    THeartbeat::TSchedule HeartbeatSchedule() const;
    void SendKeepAlive(THeartbeat::TRequest due);
    std::unique_ptr<TMwParcel> MessageRequest(int requestId) const;

    // ---- any thread ----
    mutable TMutex m_settingsMutex;
    TConnectionSettings m_settings GUARDED_BY(m_settingsMutex);
    // Lock order: the state's, then a ring's; nothing else nests.
    mutable TMutex m_stateMutex;
    TSessionState m_state GUARDED_BY(m_stateMutex);
    TPumpCondition m_stateChanged; // what Connect, Login and Disconnect wait on
    TOperationGate m_operations;
    const std::shared_ptr<TCallbackGate> m_calls;  // calls under way; shared so that a nested one can leave
    std::atomic<bool> m_destroying{false};         // every wait ends, and no call goes ahead
    const std::shared_ptr<TAbortSignal> m_closing; // raised on destruction: ends addressing exchanges
    TNodeTable m_nodes;
    mutable TMutex m_loadMutex;
    std::vector<TLoadNodeRecord> m_loadTable GUARDED_BY(m_loadMutex);
    const std::shared_ptr<TThreadMailbox> m_home; // the connection's own thread
    const QPointer<TUserConnection> m_self;       // what work posted home checks first
    TSessionChannel m_channel;
    THeartbeat m_heartbeat;
    // ---- main thread ----
    QTimer m_dispatchTimer, m_teardownTimer;
    bool m_dispatchPending = false;
    std::unique_ptr<TSystemCritical> m_systemCritical;
};

// Sends one task request to a node and waits for the answer's parcel image.
bool RunTask(TUserConnection* connection, const QByteArray& targetNodeId, const TMwParcel& request,
             QByteArray& response, int timeoutSec);
