#include "UserConnection.h"
#include "UserConnectionCall.h"

#include "AbortSignal.h"
#include "InvalidValueBox.h"
#include "MwRequests.h"
#include "SessionDiagnostics.h"
#include "SysCritical.h"

namespace {

// How long a Connect or Login waits for one under way on another thread.
constexpr int kOperationWaitMs = 10 * 60 * 1000;

// The drop signal of a session that is not there: raised from the start.
std::shared_ptr<TAbortSignal> NoSession() {
    static const std::shared_ptr<TAbortSignal> none = [] {
        auto signal = std::make_shared<TAbortSignal>();
        signal->Raise();
        return signal;
    }();
    return none;
}

} // namespace

TUserConnection::TUserConnection(QObject* parent)
    : QObject(parent), m_calls(std::make_shared<TCallbackGate>()), m_closing(TAbortSignal::TryMake()),
      m_home(TThreadMailbox::OfCurrentThread()), m_self(this),
      m_channel({
          [this](uint64_t session) { SocketOpened(session); },
          [this](uint64_t session, bool) { SocketClosed(session); },
          [this] { PostHome([](TUserConnection& self) { self.ResponseQueued(); }); },
          [this] { return TransferKey(); },
      }),
      m_heartbeat([this] { return HeartbeatSchedule(); }, [this](THeartbeat::TRequest due) { SendKeepAlive(due); }),
      m_systemCritical(std::make_unique<TSystemCritical>()) {
    m_dispatchTimer.setSingleShot(true);
    m_dispatchTimer.setInterval(kDispatchMs);
    connect(&m_dispatchTimer, &QTimer::timeout, this, [this] { DispatchResponses(); });
    m_teardownTimer.setSingleShot(true);
    m_teardownTimer.setInterval(kTeardownMs);
    connect(&m_teardownTimer, &QTimer::timeout, this, [this] { FinishDisconnect(); });
    m_systemCritical->SetActive(true);
}

TUserConnection::~TUserConnection() {
    m_dispatchTimer.stop();
    m_teardownTimer.stop();
    // What runs on other threads is called off and waited for, and the session's threads end, before
    // the event bindings go: none of them is read while it is dropped. Tasks of this session end too.
    m_destroying = true;
    CancelOperation();
    if (m_closing)
        m_closing->Raise();
    {
        TLock lock(m_stateMutex);
        ApplyLocked({TSessionEventKind::Destroyed});
    }
    m_calls->Close();
    m_heartbeat.Stop();
    m_channel.Shutdown(); // its socket closes without a word
    OnConnectSuccess = OnConnectFail = OnLoginSuccess = OnLoginFail = OnLogoutSuccess = OnLogoutFail = nullptr;
    OnDisconnect = OnUserSupplant = OnNABArrived = OnHeartbeatSent = OnLoadQueryStart = nullptr;
    OnHeartbeatOk = OnLoadQueryEnd = nullptr;
    OnMessageArrived = nullptr;
    OnRpcRequest = nullptr;
    m_systemCritical->SetActive(false);
}

void TUserConnection::Raise(const Event& event) {
    if (event)
        event(this);
}

namespace {

thread_local const TUserConnection* t_quiet = nullptr; // the connection whose calls here are quiet

} // namespace

TUserConnection::TQuietCalls::TQuietCalls(const TUserConnection& connection) : m_previous(t_quiet) {
    t_quiet = &connection;
}

TUserConnection::TQuietCalls::~TQuietCalls() {
    t_quiet = m_previous;
}

void TUserConnection::RaiseOperationEvent(const Event& event) {
    if (t_quiet != this)
        Raise(event);
}

std::unique_ptr<TMwParcel> TUserConnection::NewParcel() const {
    auto parcel = std::make_unique<TMwParcel>();
    parcel->SetCipherKey(TransferKey());
    return parcel;
}

// ---- properties ----

template <typename Setter, typename Value> void TUserConnection::Assign(Setter setter, const Value& value) {
    QString refusal;
    {
        TLock lock(m_settingsMutex);
        refusal = (m_settings.*setter)(value);
    }
    if (!refusal.isEmpty())
        ShowInvalidValue(refusal);
}

template <typename Member> Member TUserConnection::Setting(Member TConnectionSettings::*member) const {
    TLock lock(m_settingsMutex);
    return m_settings.*member;
}

TConnectionSettings TUserConnection::Settings() const {
    TLock lock(m_settingsMutex);
    return m_settings;
}

void TUserConnection::SetSettings(const TConnectionSettings& settings) {
    TLock lock(m_settingsMutex);
    m_settings = settings;
}

// A property kept in the settings: its getter, and a setter that follows the settings' rule for it.
#define FD_SETTING(Type, Name)                                                                                         \
    Type TUserConnection::Name() const {                                                                               \
        return Setting(&TConnectionSettings::Name);                                                                    \
    }                                                                                                                  \
    void TUserConnection::Set##Name(Type value) {                                                                      \
        Assign(&TConnectionSettings::Set##Name, value);                                                                \
    }
FD_SETTING(QByteArray, TransferKey)
FD_SETTING(QByteArray, RootNodeId)
FD_SETTING(QByteArray, RootNodeAddress)
FD_SETTING(int, RootNodeAddressingPort)
FD_SETTING(QByteArray, StandbyRootNodeAddress)
FD_SETTING(int, StandbyRootNodeAddressingPort)
FD_SETTING(QByteArray, UserNodeId)
FD_SETTING(QByteArray, UserNodeAddress)
FD_SETTING(int, UserNodeMsgPort)
FD_SETTING(int, UserNodeTaskPort)
FD_SETTING(bool, InIntraWeb)
FD_SETTING(int, UserHeartbeatInterval)
FD_SETTING(QByteArray, UserId)
FD_SETTING(QByteArray, UserPassword)
FD_SETTING(bool, BalanceQueryEnabled)
FD_SETTING(int, BalanceQueryInterval)
#undef FD_SETTING

// ---- session state ----

#define FD_STATE_GETTER(Type, Name)                                                                                    \
    Type TUserConnection::Name() const {                                                                               \
        TLock lock(m_stateMutex);                                                                                      \
        return m_state.Name;                                                                                           \
    }
FD_STATE_GETTER(qint64, ConnectionId)
FD_STATE_GETTER(qint64, SessionId)
FD_STATE_GETTER(qint64, PublicSessionId)
FD_STATE_GETTER(QByteArray, ConnectedHost)
FD_STATE_GETTER(QByteArray, CompressMode)
FD_STATE_GETTER(QByteArray, LastErrorCode)
FD_STATE_GETTER(QByteArray, LastErrorText)
FD_STATE_GETTER(QByteArray, UserName)
FD_STATE_GETTER(int, UserType)
FD_STATE_GETTER(QByteArray, UserAttr)
FD_STATE_GETTER(QByteArray, UserDesc)
FD_STATE_GETTER(int, RootWebPort)
FD_STATE_GETTER(int, RootWsPort)
FD_STATE_GETTER(int, ThisWebPort)
FD_STATE_GETTER(int, ThisWsPort)
#undef FD_STATE_GETTER

bool TUserConnection::Connected() const {
    return Machine().Connected();
}

bool TUserConnection::LoggedIn() const {
    return Machine().LoggedIn();
}

TSessionMachine TUserConnection::Machine() const {
    TLock lock(m_stateMutex);
    return m_state.Machine;
}

std::vector<TLoadNodeRecord> TUserConnection::LoadTable() const {
    TLock lock(m_loadMutex);
    return m_loadTable;
}

TTaskIdentity TUserConnection::TaskIdentity() const {
    const TConnectionSettings settings = Settings();
    TLock lock(m_stateMutex);
    return {m_state.Machine.LoggedIn(), settings.UserId,   settings.UserPassword,
            settings.UserNodeId,        m_state.SessionId, m_state.PublicSessionId};
}

std::shared_ptr<TAbortSignal> TUserConnection::SessionDropSignal() const {
    TLock lock(m_stateMutex);
    return m_state.Machine.Connected() && m_state.SessionDrop ? m_state.SessionDrop : NoSession();
}

TResolveView TUserConnection::ResolveViewOf() const {
    TResolveView view;
    view.Settings = Settings();
    TLock lock(m_stateMutex);
    view.Connected = m_state.Machine.Connected();
    view.ConnectedHost = m_state.ConnectedHost;
    view.RootWebPort = m_state.RootWebPort;
    view.RootWsPort = m_state.RootWsPort;
    view.ThisWebPort = m_state.ThisWebPort;
    view.ThisWsPort = m_state.ThisWsPort;
    return view;
}

void TUserConnection::Fail(const TMwError& error, const QByteArray& detail) {
    TLock lock(m_stateMutex);
    FailLocked(error, detail);
}

void TUserConnection::FailLocked(const TMwError& error, const QByteArray& detail) {
    m_state.LastErrorCode = error.Code;
    m_state.LastErrorText = MwErrorText(error, detail);
    ++m_state.ErrorsRecorded;
}

// The session moves here only. Whether it counts as connected decides two things at once: the send
// thread takes requests while it does, and the tasks of the session watch the drop signal, raised
// when it stops.
TSessionEffects TUserConnection::ApplyLocked(const TSessionEvent& event, std::shared_ptr<TAbortSignal> drop) {
    const TSessionStep step = Step(m_state.Machine, event);
    m_state.Machine = step.Next;
    if (step.Effects.Link == TSessionLink::Up) {
        m_state.SessionDrop = std::move(drop);
    } else if (step.Effects.Link == TSessionLink::Down && m_state.SessionDrop) {
        m_state.SessionDrop->Raise();
        m_state.SessionDrop.reset();
    }
    if (step.Effects.Link != TSessionLink::Same)
        m_channel.SetSending(step.Effects.Link == TSessionLink::Up); // the order of locks: the state's, then a ring's
    return step.Effects;
}

// Ends early, and false, when the connection is being destroyed.
bool TUserConnection::Wait(const std::function<bool()>& satisfied, int timeoutMs) {
    const auto result =
        m_stateChanged.Wait([&] { return m_destroying || satisfied(); }, std::chrono::milliseconds(timeoutMs));
    return result == TPumpCondition::TResult::Satisfied && !m_destroying;
}

// ---- rings ----

bool TUserConnection::EnqueueRequest(std::unique_ptr<TMwParcel> parcel) {
    uint64_t session;
    {
        TLock lock(m_stateMutex);
        session = m_state.Machine.OpenSession(); // a request is for the session open now, and goes out on no other
    }
    return m_channel.EnqueueRequest(std::move(parcel), session);
}

std::unique_ptr<TMwParcel> TUserConnection::DequeueRequest() {
    return m_channel.DequeueRequest();
}

bool TUserConnection::EnqueueResponse(std::unique_ptr<TMwParcel> parcel) {
    uint64_t session;
    {
        TLock lock(m_stateMutex);
        session = m_state.Machine.OpenSession();
    }
    return m_channel.EnqueueResponse(std::move(parcel), session);
}

std::unique_ptr<TMwParcel> TUserConnection::DequeueResponse() {
    std::optional<TSessionParcel> response = m_channel.DequeueResponse();
    return response ? std::move(response->Parcel) : nullptr;
}

// ---- operations: one at a time ----

// Waits for a call under way on another thread to end; refuses one nested in a call on this thread, with
// refusedCode and the failure event. False when the call does not go ahead.
bool TUserConnection::BeginOperation(TCall& call, const TMwError& refused, const Event& failed) {
    if (!call.Entered())
        return false; // the connection is going away
    TOperationGate::TEntry entry = m_operations.TryEnter();
    if (entry == TOperationGate::TEntry::Busy)
        Wait([&] { return (entry = m_operations.TryEnter()) != TOperationGate::TEntry::Busy; }, kOperationWaitMs);
    if (!call.Alive())
        return false;
    if (m_destroying) {
        if (entry == TOperationGate::TEntry::Entered)
            m_operations.Leave();
        return false;
    }
    if (entry == TOperationGate::TEntry::Entered)
        return true;
    Fail(refused);
    RaiseOperationEvent(failed);
    return false;
}

void TUserConnection::EndOperation() {
    m_operations.Leave();
    m_stateChanged.Notify(); // a call waiting on another thread may go in
}

void TUserConnection::CancelOperation() {
    m_operations.CallOff();
    {
        TLock lock(m_stateMutex);
        ApplyLocked({TSessionEventKind::OpeningEnds});
    }
    m_stateChanged.Notify();
}

// ---- disconnect and teardown ----

bool TUserConnection::Disconnect() {
    TCall call(*this);
    if (!call.Entered())
        return true;
    CancelOperation(); // clears Connecting; a Connect or Login under way on any thread stops
    const TSessionMachine before = Machine();
    const uint64_t open = before.OpenSession(), ending = before.TeardownDue;
    if (open == 0 && ending == 0) {
        CloseSocket(); // at most an attempt still opening, which then fails
        return true;
    }
    CloseSocket(); // its disconnect handler schedules the teardown
    const auto never = [] { return false; };
    Wait(never, 50);
    if (!call.Alive())
        return true;
    // The wait is for these sessions' teardowns only: a Connect on another thread may open the next
    // session meanwhile, and that one stays.
    Wait(
        [this, open, ending] {
            TLock lock(m_stateMutex);
            const auto over = [this](uint64_t session) REQUIRES(m_stateMutex) {
                return session == 0 ||
                       (m_state.Machine.OpenSession() != session && m_state.Machine.TeardownDue != session);
            };
            return over(open) && over(ending);
        },
        kTeardownWaitMs);
    if (!call.Alive())
        return true;
    Wait(never, 50);
    return true;
}

void TUserConnection::CloseSocket() {
    try {
        m_channel.Close(true);
    } catch (...) {
    }
}

// The session socket's connect handler, on the thread that opened it.
void TUserConnection::SocketOpened(uint64_t session) {
    std::shared_ptr<TAbortSignal> drop = TAbortSignal::TryMake();
    {
        TLock lock(m_stateMutex);
        if (!ApplyLocked({TSessionEventKind::SocketOpened, session}, std::move(drop)).StartThreads)
            return; // closed (by a Disconnect, say) before its connection was reported
    }
    m_heartbeat.ResetTimes();
    m_channel.StartThreads(session);
    m_stateChanged.Notify();
}

// The session socket's disconnect and error handler, on whichever thread saw the close. It only
// changes the state and hands the teardown to the main thread.
void TUserConnection::SocketClosed(uint64_t session) {
    bool teardown;
    {
        TLock lock(m_stateMutex);
        teardown = ApplyLocked({TSessionEventKind::SocketClosed, session}).ScheduleTeardown;
        m_state.ConnectionId = 0;
    }
    m_heartbeat.Disable();
    if (teardown) {
        if (m_home->OnCurrentThread())
            m_teardownTimer.start();
        else
            PostHome([](TUserConnection& self) { self.m_teardownTimer.start(); });
    }
    m_stateChanged.Notify();
}

void TUserConnection::PostHome(std::function<void(TUserConnection&)> work) {
    const bool posted = m_home->Post([self = m_self, work = std::move(work)] {
        if (self)
            work(*self);
    });
    if (!posted) // the connection outlived its thread's event loop: nothing can run there any more
        qCWarning(lcSession, "the connection's own thread has ended: work for it is dropped");
}

void TUserConnection::FinishDisconnect() {
    m_teardownTimer.stop();
    const uint64_t session = Machine().TeardownDue;
    if (session == 0)
        return;
    m_heartbeat.Stop();
    m_channel.Teardown(session); // threads, rings, socket
    bool raise;
    {
        TLock lock(m_stateMutex);
        m_state.ConnectionId = m_state.SessionId = m_state.PublicSessionId = 0;
        raise = ApplyLocked({TSessionEventKind::TeardownDone, session}).RaiseDisconnect;
    }
    m_nodes.Clear();
    m_stateChanged.Notify();
    if (raise)
        Raise(OnDisconnect);
}

// ---- heartbeat (its timer's thread) ----

THeartbeat::TSchedule TUserConnection::HeartbeatSchedule() const {
    THeartbeat::TSchedule schedule;
    {
        TLock lock(m_settingsMutex);
        schedule.HeartbeatIntervalSec = m_settings.UserHeartbeatInterval;
        schedule.BalanceQueryEnabled = m_settings.BalanceQueryEnabled;
        schedule.BalanceQueryIntervalSec = m_settings.BalanceQueryInterval;
    }
    schedule.LoggedIn = LoggedIn();
    return schedule;
}

std::unique_ptr<TMwParcel> TUserConnection::MessageRequest(int requestId) const {
    auto request = NewParcel();
    PutMessageRequest(*request, requestId);
    return request;
}

void TUserConnection::SendKeepAlive(THeartbeat::TRequest due) {
    try {
        switch (due) {
        case THeartbeat::TRequest::Heartbeat: {
            qint64 sessionId;
            {
                TLock lock(m_stateMutex);
                if (!m_state.Machine.LoggedIn()) {
                    due = THeartbeat::TRequest::ConnectionInfo;
                    break;
                }
                sessionId = m_state.SessionId;
            }
            auto request = NewParcel();
            PutHeartbeatRequest(*request, sessionId);
            if (EnqueueRequest(std::move(request)))
                Raise(OnHeartbeatSent);
            return;
        }
        case THeartbeat::TRequest::LoadQuery:
            if (EnqueueRequest(MessageRequest(MwRequest::LoadQuery)))
                Raise(OnLoadQueryStart);
            return;
        default:
            break;
        }
        if (due == THeartbeat::TRequest::ConnectionInfo)
            EnqueueRequest(MessageRequest(MwRequest::ConnectionInfo)); // answered as a welcome; no event
    } catch (const std::exception&) {
        Count(TSessionCounter::RequestUnsent); // a request that cannot be built is dropped
    }
}

// ---- addressing ----

namespace {

bool Unpack(const TNodeAddress& found, QByteArray& address, int& msgPort, int& taskPort, int& webPort, int& wsPort) {
    address = found.Address;
    msgPort = found.MsgPort;
    taskPort = found.TaskPort;
    webPort = found.WebPort;
    wsPort = found.WsPort;
    return true;
}

} // namespace

bool TUserConnection::ResolveNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort,
                                  int& webPort, int& wsPort) {
    address = "0.0.0.0";
    msgPort = taskPort = 0;
    TCall call(*this);
    if (!call.Entered())
        return false;
    TNodeAddress found;
    return ::ResolveNode(ResolveViewOf(), m_nodes, nodeId, found, m_closing.get()) &&
           Unpack(found, address, msgPort, taskPort, webPort, wsPort);
}

bool TUserConnection::AddressNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort,
                                  int& webPort, int& wsPort) {
    TCall call(*this);
    if (!call.Entered())
        return false;
    TNodeAddress found;
    return ::AddressNode(Settings(), nodeId, found, m_closing.get()) &&
           Unpack(found, address, msgPort, taskPort, webPort, wsPort);
}

bool RunTask(TUserConnection* connection, const QByteArray& targetNodeId, const TMwParcel& request,
             QByteArray& response, int timeoutSec) {
    if (!connection)
        return false;
    TNodeAddress node;
    std::shared_ptr<TAbortSignal> drop;
    {
        TUserConnection::TCall call(*connection);
        if (!call.Entered() || !::ResolveNode(connection->ResolveViewOf(), connection->m_nodes, targetNodeId, node,
                                              connection->m_closing.get()))
            return false;
        // The exchange stops as soon as the session no longer counts as connected.
        drop = connection->SessionDropSignal();
    }
    QByteArray wire;
    if (!request.ToWireBytes(wire))
        return false;
    return RunTaskAt(node.Address, node.TaskPort, wire, response, timeoutSec, drop.get());
}
