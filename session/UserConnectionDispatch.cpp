// What the main thread does with what arrives on a session: the dispatcher
// takes the parcels the receive thread queued and routes each, by its
// response id, to the welcome, login, heartbeat and load handlers or to the
// application's events. Each drops an answer of a session that has ended.
#include "UserConnection.h"

#include "AbortSignal.h"
#include "MwFish.h"
#include "SessionDiagnostics.h"

// Starting the timer defers the work, and DispatchResponses then drains the channel one parcel at
// a time through Route. Handlers turn parcels into state machine events and fields under
// m_stateMutex, release it, then notify waiters and raise application events. Connect and Login
// wait on that state, so a handler must store its results before it notifies. An application event
// may destroy the connection, which is why a QPointer is tested before members are used again.
void TUserConnection::ResponseQueued() {
    if (m_dispatchPending)
        return;
    m_dispatchPending = true;
    m_dispatchTimer.start();
}

// m_dispatchPending stays true while handlers run, so a response queued meanwhile starts no second
// timer; this loop picks it up before it ends.
void TUserConnection::DispatchResponses() {
    m_dispatchTimer.stop();
    const QPointer<TUserConnection> self(this); // a handler may destroy the connection
    while (std::optional<TSessionParcel> response = m_channel.DequeueResponse()) {
        Route(*response->Parcel, response->Session);
        if (!self)
            return;
    }
    m_dispatchPending = false;
}

// OpenSession() gives 0 when nothing is open, so without the first test a session of 0 would match
// an idle connection. With session 7 open, an answer from session 6 gives false.
bool TUserConnection::IsOpen(uint64_t session) const {
    return session != 0 && Machine().OpenSession() == session;
}

// Each call that returns true also counts and logs the drop, so ask once per parcel.
bool TUserConnection::Stale(uint64_t session, const char* what) const {
    if (IsOpen(session))
        return false;
    // The session it answers has ended: the connection is idle, or already in the next session.
    Count(TSessionCounter::StaleAnswer);
    qCInfo(lcSession, "%s of an ended session dropped", what);
    return true;
}

void TUserConnection::Route(TMwParcel& parcel, uint64_t session) {
    const int32_t responseId = parcel.GetInteger(MwField::ResponseId);
    // Stands in as the sender for the routes below that read no sender id from the parcel.
    const QByteArray systemId = kSystemSenderPrefix + UserNodeId();
    switch (RouteOf(responseId)) {
    case TResponseRoute::LoginAnswer:
        HandleLoginResponse(parcel, session);
        break;
    case TResponseRoute::HeartbeatAnswer:
        HandleHeartbeatAnswer(parcel, session);
        break;
    case TResponseRoute::LogoutAnswer: {
        // The remains of a logout: the session stays open.
        if (Stale(session, "logout answer"))
            break;
        TLock lock(m_stateMutex);
        ApplyLocked({TSessionEventKind::LoggedOut, session});
        break;
    }
    case TResponseRoute::FromUser:
        RouteMessage(parcel, parcel.GetCipherString(MwField::FromUserId), true);
        break;
    case TResponseRoute::FromPlugin:
        RouteMessage(parcel, parcel.GetCipherString(MwField::FromPluginId), true);
        break;
    case TResponseRoute::NodePush:
        // The node table is updated first, so the application's handler already finds the pushed
        // change in it.
        m_nodes.ApplyNodePush(responseId, parcel);
        RouteMessage(parcel, systemId, false);
        break;
    case TResponseRoute::System:
        RouteMessage(parcel, systemId, false);
        break;
    case TResponseRoute::SystemRpc:
        RouteMessage(parcel, systemId, true);
        break;
    case TResponseRoute::Supplanted:
        HandleSupplant(session);
        break;
    case TResponseRoute::LoadAnswer:
        HandleLoadAnswer(parcel, session);
        break;
    case TResponseRoute::Welcome:
        HandleWelcome(parcel, session);
        break;
    case TResponseRoute::Unknown:
        break;
    }
}

// With rpcCheck set, a parcel carrying RpcRequest goes to OnRpcRequest alone: if no handler is set
// it is dropped, not passed to OnMessageArrived. Without rpcCheck the field is not looked at.
void TUserConnection::RouteMessage(TMwParcel& parcel, const QByteArray& fromId, bool rpcCheck) {
    if (rpcCheck && parcel.FieldExists(MwField::RpcRequest)) {
        if (OnRpcRequest)
            OnRpcRequest(parcel);
        return;
    }
    if (OnMessageArrived)
        OnMessageArrived(parcel, fromId);
}

// The caller must hold m_stateMutex, as the welcome and login handlers do.
void TUserConnection::ReadWebPortsLocked(const TMwParcel& parcel) {
    m_state.RootWebPort = parcel.GetInteger(MwField::RootWebPort);
    m_state.RootWsPort = parcel.GetInteger(MwField::RootWsPort);
    m_state.ThisWebPort = parcel.GetInteger(MwField::ThisWebPort);
    m_state.ThisWsPort = parcel.GetInteger(MwField::ThisWsPort);
}

void TUserConnection::HandleWelcome(const TMwParcel& parcel, uint64_t session) {
    // The result is tested first, so a refused welcome is not counted as stale. It leaves
    // ConnectionId unset, and OpenSession goes on waiting.
    if (!parcel.GetBoolean(MwField::ProcessResult) || Stale(session, "welcome"))
        return;
    qint64 connectionId;
    {
        TLock lock(m_stateMutex);
        if (parcel.FieldExists(MwField::ConnectionId))
            m_state.ConnectionId = parcel.GetInt64(MwField::ConnectionId);
        if (parcel.FieldExists(MwField::PublicSessionId))
            m_state.PublicSessionId = parcel.GetInt64(MwField::PublicSessionId);
        ReadWebPortsLocked(parcel);
        // Copied under the lock because the key check below runs without it.
        connectionId = m_state.ConnectionId;
    }
    m_nodes.MergeNodeList(parcel.GetRawString(MwField::NodeList), parcel.GetRawString(MwField::PortList));
    const QPointer<TUserConnection> self(this);
    Raise(OnNABArrived);
    if (!self)
        return;
    bool verified = true;
    if (parcel.FieldExists(MwField::ConnectionVerifyId)) {
        // The server proves that it holds our transfer key.
        try {
            // The connection id in decimal digits is the key to the text: id 1234 decodes with
            // "1234". Text that cannot be decoded counts as a failed check.
            verified = DecodeVerifyText(parcel.GetRawString(MwField::ConnectionVerifyId),
                                        QByteArray::number(connectionId)) == TransferKey();
        } catch (const EConvertError&) {
            verified = false;
        }
    }
    std::shared_ptr<TAbortSignal> drop = verified ? TAbortSignal::TryMake() : nullptr;
    {
        TLock lock(m_stateMutex);
        TSessionEvent welcomed{TSessionEventKind::Welcomed, session};
        // A failed check is applied too, not skipped: the session then is open but not connected,
        // which OpenSession reports as a verification failure when the connection id is set.
        welcomed.Verified = verified;
        if (!ApplyLocked(welcomed, std::move(drop)).Applied)
            return; // it ended while the event ran
        if (parcel.FieldExists(MwField::CompressMode))
            m_state.CompressMode = parcel.GetRawString(MwField::CompressMode);
    }
    m_stateChanged.Notify();
}

void TUserConnection::HandleLoginResponse(const TMwParcel& parcel, uint64_t session) {
    if (Stale(session, "login answer"))
        return;
    if (parcel.GetBoolean(MwField::ProcessResult)) {
        m_nodes.MergeNodeList(parcel.GetRawString(MwField::NodeList), parcel.GetRawString(MwField::PortList));
        {
            // The session's ids and user come with the login, or not at all: not for a session that
            // closed meanwhile, nor for one whose welcome failed the key check.
            TLock lock(m_stateMutex);
            if (!ApplyLocked({TSessionEventKind::LoginAccepted, session}).Applied)
                return;
            m_state.SessionId = parcel.GetInt64(MwField::SessionId);
            m_state.PublicSessionId = parcel.GetInt64(MwField::PublicSessionId);
            m_state.UserName = parcel.GetCipherString(MwField::UserName);
            m_state.UserType = parcel.GetInteger(MwField::UserType);
            m_state.UserAttr = parcel.GetCipherString(MwField::UserAttr);
            m_state.UserDesc = parcel.GetCipherString(MwField::UserDesc);
            ReadWebPortsLocked(parcel);
        }
        m_heartbeat.LoginAccepted();
        m_stateChanged.Notify();
        // Login raises nothing for an accepted answer, so this is the one place that reports it.
        RaiseOperationEvent(OnLoginSuccess);
        return;
    }
    {
        TLock lock(m_stateMutex);
        // The error and the rejection are set under one lock. LoginSteps then sees that an error
        // was recorded since it began and does not overwrite it with LoginTimeout.
        FailLocked(MwError::LoginRejected, parcel.GetCipherString(MwField::FailReason));
        ApplyLocked({TSessionEventKind::LoginRejected, session});
        m_state.SessionId = 0;
    }
    CloseSocket(); // which ends the session
    m_stateChanged.Notify();
    const QPointer<TUserConnection> self(this);
    // This may run other events, so the connection is tested again before the failure is raised.
    PumpWait(50);
    if (self)
        RaiseOperationEvent(OnLoginFail);
}

void TUserConnection::HandleHeartbeatAnswer(const TMwParcel& parcel, uint64_t session) {
    if (Stale(session, "heartbeat answer"))
        return;
    const QPointer<TUserConnection> self(this);
    if (parcel.GetBoolean(MwField::ProcessResult)) {
        {
            TLock lock(m_stateMutex);
            m_state.PublicSessionId = parcel.GetInt64(MwField::PublicSessionId);
        }
        m_nodes.MergeNodeList(parcel.GetRawString(MwField::NodeList), parcel.GetRawString(MwField::PortList));
        Raise(OnNABArrived);
    }
    // Raised for a false ProcessResult as well; only the refresh above depends on the result.
    if (self)
        Raise(OnHeartbeatOk);
}

void TUserConnection::HandleLoadAnswer(const TMwParcel& parcel, uint64_t session) {
    if (Stale(session, "load answer"))
        return;
    const QByteArray list = parcel.GetRawString(MwField::BalanceNodeList);
    // A list without a carriage return leaves the previous table in place, yet OnLoadQueryEnd is
    // still raised.
    if (parcel.GetBoolean(MwField::ProcessResult) && list.contains('\r')) {
        qsizetype unread = 0;
        // Parsed before m_loadMutex is taken, so the lock covers only the swap and is free again
        // when the event runs.
        std::vector<TLoadNodeRecord> table = ReadLoadList(list, &unread);
        Count(TSessionCounter::ListLinesDropped, uint64_t(unread));
        TLock lock(m_loadMutex);
        m_loadTable = std::move(table);
    }
    Raise(OnLoadQueryEnd);
}

void TUserConnection::HandleSupplant(uint64_t session) {
    if (Stale(session, "supplant notice"))
        return;
    {
        TLock lock(m_stateMutex);
        // The logout is applied before the event, so the application's handler already sees it.
        // Unlike a logout answer, a supplant also closes the socket afterwards.
        ApplyLocked({TSessionEventKind::LoggedOut, session});
    }
    const QPointer<TUserConnection> self(this);
    Raise(OnUserSupplant);
    if (self)
        CloseSocket();
}
