#include "UserConnection.h"

#include "AbortSignal.h"
#include "InvalidValueBox.h"
#include "MwRequests.h"
#include "MwSysUtils.h"
#include "SessionDiagnostics.h"
#include "SysCritical.h"

namespace {

// How long a Connect or Login waits for one under way on another thread.
constexpr int kOperationWaitMs = 10 * 60 * 1000;
// How long Connect waits for the teardown of the session before it (a main-thread timer).
constexpr int kTeardownWaitMs = 30000;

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

// A call under way: it keeps the connection's call gate passed while it runs, and tells whether the
// connection went away while the call ran the thread's events (then nothing of it may be touched).
class TUserConnection::TCall {
public:
    explicit TCall(TUserConnection& owner) : m_self(owner.m_self), m_calls(owner.m_calls), m_pass(*m_calls) {}
    bool Entered() const { return bool(m_pass); }
    bool Alive() const { return !m_self.isNull(); }

private:
    const QPointer<TUserConnection> m_self;
    const std::shared_ptr<TCallbackGate> m_calls;
    TCallbackGate::TPass m_pass;
};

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

// ---- connect ----

bool TUserConnection::Connect() {
    TCall call(*this);
    if (!BeginOperation(call, MwError::ConnectBusy, OnConnectFail))
        return false;
    bool connected = false;
    try {
        connected = ConnectSteps(call);
    } catch (const std::exception& e) {
        // Only the steps that open a socket raise, and they report as they do; this is what is left.
        qCWarning(lcSession, "connect: %s", e.what());
        Fail(MwError::ConnectException);
    }
    if (!call.Alive())
        return false;
    EndOperation();
    RaiseOperationEvent(connected ? OnConnectSuccess : OnConnectFail);
    return connected;
}

// The steps of Connect; true when the session is established, with the error set otherwise.
bool TUserConnection::ConnectSteps(TCall& call) {
    if (Connected())
        return true;
    bool unverified;
    {
        TLock lock(m_stateMutex);
        unverified = m_state.Machine.OpenSession() != 0; // open, but a welcome failed the key check
    }
    if (unverified)
        CloseSocket(); // it is torn down before a new session opens
    if (!WaitForTeardown(call))
        return false; // an earlier session's teardown comes first
    {
        TLock lock(m_stateMutex);
        m_state.ConnectionId = 0;
    }
    TConnectionSettings settings = Settings();
    if (settings.RootNodeId.trimmed().isEmpty() || settings.UserNodeId.trimmed().isEmpty() ||
        (IsUnknownAddress(settings.RootNodeAddress) && IsUnknownAddress(settings.UserNodeAddress))) {
        Fail(MwError::InvalidProperties);
        return false;
    }
    const bool userIsRoot = SameIgnoringCase(settings.UserNodeId.trimmed(), settings.RootNodeId.trimmed());
    if (userIsRoot) {
        TLock lock(m_settingsMutex);
        m_settings.UserNodeAddress = m_settings.RootNodeAddress;
        settings = m_settings;
    }

    const TUserNodeLocation location = LocateUserNode(settings, m_operations.Abort().get());
    if (location.Found && !IsIPv4Text(settings.UserNodeAddress.trimmed())) {
        TLock lock(m_settingsMutex); // the property now holds the address, and the message port answered
        m_settings.UserNodeAddress = location.Host;
        if (location.Addressed) {
            m_settings.UserNodeMsgPort = location.MsgPort;
            m_settings.UserNodeAddressed = true;
        }
    }
    {
        TLock lock(m_stateMutex);
        m_state.ConnectedHost = location.Host;
    }
    bool established = false;
    if (!location.Found)
        Fail(MwError::AddressingUserNodeFailed);
    else
        established = OpenSession(call, location.Host, true);
    if (!call.Alive())
        return false;
    if (!established && !userIsRoot && location.Found && (location.Addressed || settings.UserNodeAddressed) &&
        SocketNeverOpened() && !m_operations.CalledOff())
        established = ConnectToAnotherNode(call, location.Host);
    if (!call.Alive())
        return false;
    if (!established && userIsRoot && !settings.StandbyRootNodeAddress.trimmed().isEmpty() && !m_operations.CalledOff())
        established = ConnectToStandby(call, settings.StandbyRootNodeAddress);
    if (!established || !call.Alive())
        return false;
    // The session may drop at any moment, and its teardown, which stops the heartbeat, may have run
    // already. The close of a session comes before its teardown: a session still open after the start
    // will have its heartbeat stopped by the teardown; one closed by then has it stopped here.
    uint64_t session;
    {
        TLock lock(m_stateMutex);
        session = m_state.Machine.OpenSession();
    }
    if (session == 0)
        return true;
    m_heartbeat.Start(!InIntraWeb());
    bool closed;
    {
        TLock lock(m_stateMutex);
        closed = m_state.Machine.OpenSession() != session;
    }
    if (closed)
        m_heartbeat.Stop();
    return true;
}

// The node addressing chose does not take the session: it may have gone since, while its row still looks
// live. The root node is asked again, told which node failed, and the session opens to the one it names
// instead. When it names none other, the first attempt's error stands.
bool TUserConnection::ConnectToAnotherNode(TCall& call, const QByteArray& failedHost) {
    const TConnectionSettings settings = Settings();
    const QByteArray failed = failedHost + ':' + QByteArray::number(settings.UserNodeMsgPort);
    TNodeAddress found;
    QByteArray host;
    if (!::AddressNode(settings, settings.UserNodeId.trimmed(), found, m_operations.Abort().get(), failed) ||
        !ResolveAddress(found.Address, host) || host + ':' + QByteArray::number(found.MsgPort) == failed ||
        !call.Alive())
        return false;
    qCInfo(lcSession, "connect: %s failed, addressing names %s:%d instead", failed.constData(), host.constData(),
           found.MsgPort);
    CloseSocket();
    if (!WaitForTeardown(call))
        return false;
    {
        TLock lock(m_settingsMutex);
        m_settings.UserNodeAddress = host;
        m_settings.UserNodeMsgPort = found.MsgPort;
        m_settings.UserNodeAddressed = true;
    }
    {
        TLock lock(m_stateMutex);
        m_state.ConnectedHost = host;
    }
    return OpenSession(call, host, true);
}

bool TUserConnection::SocketNeverOpened() const {
    const QByteArray code = LastErrorCode();
    return code == MwError::ConnectFailed.Code || code == MwError::ConnectException.Code;
}

bool TUserConnection::ConnectToStandby(TCall& call, const QByteArray& standby) {
    QByteArray host;
    if (!ResolveAddress(standby, host)) {
        Fail(MwError::AddressingTargetNodeFailed);
        return false;
    }
    // The rejected session goes first, entirely: its teardown must not meet the new one.
    CloseSocket();
    if (!WaitForTeardown(call))
        return false;
    {
        TLock lock(m_stateMutex);
        m_state.ConnectedHost = host;
    }
    return OpenSession(call, host, false);
}

// Opens the session socket toward host, waits for it to open and then for the welcome. On failure
// it sets the error of the attempt (first or standby) and leaves nothing of the attempt behind, but
// for the open session without a connection id, which stays as the first attempt found it.
bool TUserConnection::OpenSession(TCall& call, const QByteArray& host, bool firstAttempt) {
    const int port = UserNodeMsgPort();
    const QByteArray where = host + ":" + QByteArray::number(port);
    if (m_operations.CalledOff()) {
        if (firstAttempt)
            Fail(MwError::ConnectFailed, where);
        else
            Fail(MwError::StandbyConnectFailed);
        return false;
    }
    // An earlier socket whose close has not been reported yet goes first, entirely.
    const auto beginOpening = [this] {
        TLock lock(m_stateMutex);
        return ApplyLocked({TSessionEventKind::OpeningBegins}).Applied;
    };
    if (!beginOpening()) {
        CloseSocket();
        if (!WaitForTeardown(call))
            return false;
        if (!beginOpening()) {
            qCWarning(lcSession, "connect: an earlier socket is still open");
            Fail(firstAttempt ? MwError::ConnectException : MwError::StandbyConnectException);
            return false;
        }
    }
    uint64_t session = 0;
    try {
        session = m_channel.Open(host, port);
        // A Disconnect meanwhile may have found no socket yet to close.
        if (m_operations.CalledOff())
            CloseSocket();
    } catch (const std::exception&) {
        {
            TLock lock(m_stateMutex);
            ApplyLocked({TSessionEventKind::OpeningEnds});
        }
        EndFailedAttempt(call, session);
        Fail(firstAttempt ? MwError::ConnectException : MwError::StandbyConnectException);
        return false;
    }
    Wait([this] { return Machine().Phase != TSessionPhase::Opening; }, kOpenTimeoutMs);
    if (!call.Alive())
        return false;
    bool connected;
    {
        TLock lock(m_stateMutex);
        ApplyLocked({TSessionEventKind::OpeningEnds}); // one still opening has run out of time
        connected = m_state.Machine.Connected();
    }
    if (connected)
        Wait(
            [this] {
                TLock lock(m_stateMutex);
                return m_state.ConnectionId != 0 || !m_state.Machine.Connected() || m_operations.CalledOff();
            },
            kWelcomeTimeoutMs);
    if (!call.Alive())
        return false;
    qint64 connectionId;
    const bool cancelled = m_operations.CalledOff(); // a Disconnect meanwhile wins over a late welcome
    {
        TLock lock(m_stateMutex);
        connected = m_state.Machine.Connected();
        connectionId = m_state.ConnectionId;
    }
    if (connected && connectionId != 0 && !cancelled)
        return true;
    if (!firstAttempt) {
        Fail(MwError::StandbyConnectFailed);
    } else if (connected && !cancelled) {
        // The session stays open and counts as connected: a later Connect returns at once.
        Fail(MwError::NoConnectionId);
        return false;
    } else if (connectionId != 0 && !cancelled) {
        Fail(MwError::ConnectionVerificationFailed); // the welcome did not prove our transfer key
    } else {
        Fail(MwError::ConnectFailed, where);
    }
    EndFailedAttempt(call, session);
    return false;
}

// Closes what an attempt opened and waits until nothing of it is left.
void TUserConnection::EndFailedAttempt(TCall& call, uint64_t session) {
    CloseSocket();
    if (!WaitForTeardown(call))
        return;
    if (session != 0)
        m_channel.Abandon(session); // a socket that never opened has no teardown of its own
}

bool TUserConnection::WaitForTeardown(TCall& call) {
    const bool done = Wait(
        [this] {
            TLock lock(m_stateMutex);
            return m_state.Machine.TeardownDue == 0;
        },
        kTeardownWaitMs);
    if (!call.Alive())
        return false;
    if (!done)
        Fail(MwError::ConnectException);
    return done;
}

// ---- login ----

bool TUserConnection::Login() {
    TCall call(*this);
    if (!BeginOperation(call, MwError::LoginBusy, OnLoginFail))
        return false;
    const TLoginOutcome outcome = LoginSteps(call);
    if (!call.Alive())
        return false;
    EndOperation();
    if (outcome == TLoginOutcome::AlreadyLoggedIn)
        RaiseOperationEvent(OnLoginSuccess);
    else if (outcome == TLoginOutcome::Failed)
        RaiseOperationEvent(OnLoginFail);
    return outcome == TLoginOutcome::AlreadyLoggedIn || outcome == TLoginOutcome::Accepted;
}

TUserConnection::TLoginOutcome TUserConnection::LoginSteps(TCall& call) {
    uint64_t errorsBefore, session;
    {
        TLock lock(m_stateMutex);
        if (!m_state.Machine.Connected()) {
            FailLocked(MwError::NotConnected);
            return TLoginOutcome::Failed;
        }
        if (m_state.Machine.LoggedIn())
            return TLoginOutcome::AlreadyLoggedIn;
        errorsBefore = m_state.ErrorsRecorded;
        session = m_state.Machine.OpenSession();
    }
    std::unique_ptr<TMwParcel> request;
    try {
        const TConnectionSettings settings = Settings();
        request = NewParcel();
        PutLoginRequest(*request, settings.UserId, settings.UserPassword, settings.UserNodeId);
        // No port takes a frame this large: the request could never be sent.
        if (request->ImageLength() > kMaxFrameLength)
            throw std::length_error("login request too large");
    } catch (const std::exception&) {
        Fail(MwError::LoginRequestFailed);
        return TLoginOutcome::Failed;
    }
    {
        // A close meanwhile has ended the login timer already: it must not start for a session gone.
        TLock lock(m_stateMutex);
        if (!ApplyLocked({TSessionEventKind::LoginSent, session}).Applied) {
            FailLocked(MwError::NotConnected);
            return TLoginOutcome::Failed;
        }
    }
    if (!m_channel.EnqueueRequest(std::move(request), session)) {
        {
            TLock lock(m_stateMutex);
            ApplyLocked({TSessionEventKind::LoginEnds});
            FailLocked(MwError::RequestQueueFull);
        }
        CloseSocket();
        return TLoginOutcome::Failed;
    }
    Wait([this] { return Machine().Phase != TSessionPhase::LoggingIn || m_operations.CalledOff(); }, kLoginTimeoutMs);
    if (!call.Alive())
        return TLoginOutcome::Failed;
    bool answered;
    {
        TLock lock(m_stateMutex);
        if (m_state.Machine.Phase == TSessionPhase::LoggingIn) { // the login timer ran out
            ApplyLocked({TSessionEventKind::LoginEnds});
            m_state.SessionId = 0;
        }
        if (m_state.Machine.LoginAnswer == TLoginAnswer::Accepted)
            return TLoginOutcome::Accepted;
        answered = m_state.Machine.LoginAnswer == TLoginAnswer::Rejected;
        if (m_state.ErrorsRecorded == errorsBefore) // a welcome meanwhile may have failed the key check
            FailLocked(m_state.Machine.Phase == TSessionPhase::Unverified ? MwError::ConnectionVerificationFailed
                                                                          : MwError::LoginTimeout);
    }
    CloseSocket();
    return answered ? TLoginOutcome::Rejected : TLoginOutcome::Failed; // a rejection raised its own event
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

bool TUserConnection::ResolveNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort,
                                  int& webPort, int& wsPort) {
    address = "0.0.0.0";
    msgPort = taskPort = 0;
    TCall call(*this);
    if (!call.Entered())
        return false;
    TNodeAddress found;
    if (!::ResolveNode(ResolveViewOf(), m_nodes, nodeId, found, m_closing.get()))
        return false;
    address = found.Address;
    msgPort = found.MsgPort;
    taskPort = found.TaskPort;
    webPort = found.WebPort;
    wsPort = found.WsPort;
    return true;
}

bool TUserConnection::AddressNode(const QByteArray& nodeId, QByteArray& address, int& msgPort, int& taskPort,
                                  int& webPort, int& wsPort) {
    TCall call(*this);
    if (!call.Entered())
        return false;
    TNodeAddress found;
    if (!::AddressNode(Settings(), nodeId, found, m_closing.get()))
        return false;
    address = found.Address;
    msgPort = found.MsgPort;
    taskPort = found.TaskPort;
    webPort = found.WebPort;
    wsPort = found.WsPort;
    return true;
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
