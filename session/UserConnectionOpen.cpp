// What Connect and Login do on the calling thread: the steps of opening a
// session (addressing, the welcome, failover to another node or the standby)
// and the login exchange, each applied to the session's phase under its lock.
#include "UserConnection.h"
#include "UserConnectionCall.h"

#include "AbortSignal.h"
#include "MwRequests.h"
#include "MwSysUtils.h"
#include "SessionDiagnostics.h"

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
