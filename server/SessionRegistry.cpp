/*
 * Keeps the table of open connections and decides their logins. Sessions are stored by connection
 * id, and a second index leads from both the session id and the public session id to that
 * connection; a SessionId of 0 means not logged in. A login passes through Login, CheckLogin and
 * FinishLogin, and may wait on the way for a throttle delay or for a password check on a worker.
 * Since the connection can close during such a wait, the later steps carry its id and look the
 * session up again.
 */
#include "SessionRegistry.h"

#include "MwProtocol.h"
#include "MwSysUtils.h"
#include "PeerText.h"

#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>

TSessionRegistry::TSessionRegistry(const TServerConfig& config, TNodeIntake& intake, TTaskHost& host)
    : m_config(config), m_intake(intake), m_host(host),
      m_throttle(config.Limits.FreeLoginFailures, std::chrono::milliseconds(config.Limits.LoginDelayMaxMs)),
      m_accounts(config.Users), m_random(config.IdSeed) {}

qint64 TSessionRegistry::NewId() {
    // Session ids stand for a login on the task port: they come from the system's generator, which no
    // one can predict from the ids seen; a fixed seed is only for recordings.
    qint64 id;
    // The shift leaves 62 bits, so an id is never negative as a qint64. Draws of 0 to 3 become 0,
    // which is the mark for not logged in, and are drawn again.
    do
        id = qint64((m_config.IdSeed != 0 ? m_random() : QRandomGenerator::system()->generate64()) >> 2);
    while (id == 0);
    return id;
}

// ---- the table ----

TSessionRegistry::TSession& TSessionRegistry::Open(TFrameChannel* channel) {
    // The public id is drawn now but enters the index only when a login succeeds. The channel must
    // stay valid until Close, as the sending methods use it without a test.
    const qint64 connectionId = NewId();
    TSession& session = m_sessions[connectionId];
    session.Channel = channel;
    session.ConnectionId = connectionId;
    session.PublicSessionId = NewId();
    return session;
}

void TSessionRegistry::Close(qint64 connectionId) {
    const auto it = m_sessions.find(connectionId);
    if (it == m_sessions.end())
        return;
    // Must come before the erase: it reads the ids from the session, and index entries left behind
    // would point to a connection that is gone.
    Unindex(it->second);
    m_sessions.erase(it);
}

TSessionRegistry::TSession* TSessionRegistry::Find(qint64 connectionId) {
    const auto it = m_sessions.find(connectionId);
    return it == m_sessions.end() ? nullptr : &it->second;
}

// Accepts the session id or the public one, as both are in the index.
const TSessionRegistry::TSession* TSessionRegistry::FindLoggedIn(qint64 sessionId) const {
    const auto connection = m_bySessionId.find(sessionId);
    if (connection == m_bySessionId.end())
        return nullptr;
    const auto session = m_sessions.find(connection->second);
    return session != m_sessions.end() && session->second.SessionId != 0 ? &session->second : nullptr;
}

int TSessionRegistry::LoggedIn() const {
    return int(std::count_if(m_sessions.begin(), m_sessions.end(),
                             [](const auto& entry) { return entry.second.SessionId != 0; }));
}

// Removes the index entries but leaves SessionId as it is; a caller that keeps the session has to
// clear or replace it afterwards.
void TSessionRegistry::Unindex(const TSession& session) {
    if (session.SessionId == 0)
        return;
    m_bySessionId.erase(session.SessionId);
    m_bySessionId.erase(session.PublicSessionId);
}

// Goes to every connection, logged in or not. If three accept the data, two of them logged in as
// ann and one not logged in, Sessions is 3 and Users holds ann twice.
TSessionRegistry::TReach TSessionRegistry::Broadcast(const QByteArray& wire) {
    TReach reach;
    for (auto& [id, session] : m_sessions) {
        if (!session.Channel->SendWire(wire))
            continue;
        ++reach.Sessions;
        if (session.SessionId != 0)
            reach.Users.push_back(session.UserId);
    }
    return reach;
}

// An unknown connection and a channel that does not take the data look the same to the caller: an
// empty reach.
TSessionRegistry::TReach TSessionRegistry::SendTo(qint64 connectionId, const QByteArray& wire) {
    TReach reach;
    const TSession* session = Find(connectionId);
    if (!session || !session->Channel->SendWire(wire))
        return reach;
    reach.Sessions = 1;
    if (session->SessionId != 0)
        reach.Users.push_back(session->UserId);
    return reach;
}

// ---- logins ----

bool TSessionRegistry::AnswersTo(const QByteArray& nodeId) const {
    // Without the test for an empty ClusterId, a login that names no node would match a node that
    // belongs to no cluster.
    return SameIgnoringCase(nodeId, m_config.NodeId) ||
           (!m_config.ClusterId.isEmpty() && SameIgnoringCase(nodeId, m_config.ClusterId));
}

// Only the hash comparison runs on the worker. The kept hash is fetched before the job is queued
// and the result is settled through the inbox, so m_accounts is not touched from the worker. On
// false the job was not taken and then is not called, so the caller has to answer itself.
bool TSessionRegistry::CheckSlowly(const QByteArray& user, const QByteArray& password,
                                   std::function<void(bool right)> then) {
    return m_host.TryRun(TTaskHost::TLane::PasswordChecks,
                         [this, user, password, kept = m_accounts.CheckedAgainst(user), then = std::move(then)](int) {
                             const bool held = VerifyPassword(kept, password);
                             m_inbox.Post(
                                 [this, user, password, held, then] { then(m_accounts.Settle(user, password, held)); });
                         });
}

// The throttle gets the name as the accounts know it, not as it was typed; for an unknown user
// that name is empty.
void TSessionRegistry::CredentialsFailed(const QByteArray& user, const QByteArray& address) {
    m_intake.Refuse(MwRefusal::LoginFailed);
    m_throttle.Failed(m_accounts.Known(user), address, TLoginThrottle::TClock::now());
}

// The caller gets a verdict at once or Later; the callback is used only in that last case. With
// Busy or Throttled nothing was checked, and no failure is counted.
TSessionRegistry::TCredentials TSessionRegistry::OfferCredentials(const QByteArray& user, const QByteArray& password,
                                                                  const QByteArray& address,
                                                                  std::function<void(bool right)> later) {
    // Credentials on a task are guesses too: an address that failed too often gets no answer to them
    // until its failures are old; no one else is held up by it.
    if (m_throttle.DelayFor({}, address, TLoginThrottle::TClock::now()).count() > 0) {
        m_intake.Refuse(MwRefusal::LoginDelayed);
        return TCredentials::Throttled;
    }
    switch (m_accounts.Judge(user, password)) {
    case TAccounts::TVerdict::Right:
        return TCredentials::Right;
    case TAccounts::TVerdict::Wrong:
        CredentialsFailed(user, address);
        return TCredentials::Wrong;
    case TAccounts::TVerdict::Slow:
        break;
    }
    // A wrong password found by the slow check is counted here, before the callback hears of it;
    // the quick Wrong case above has counted its own. Each guess thus counts once.
    const bool queued = CheckSlowly(user, password, [this, user, address, later = std::move(later)](bool right) {
        if (!right)
            CredentialsFailed(user, address);
        later(right);
    });
    return queued ? TCredentials::Later : TCredentials::Busy;
}

// Starts an answer with the transfer key already set, so that callers can add cipher strings
// straight away.
std::unique_ptr<TMwParcel> TSessionRegistry::Answer(int responseId) const {
    auto answer = std::make_unique<TMwParcel>();
    answer->SetCipherKey(m_config.TransferKey);
    answer->PutInteger(MwField::ResponseId, responseId);
    return answer;
}

// Only sends the answer. The connection stays open, and an earlier login on it remains valid.
void TSessionRegistry::RefuseLogin(TSession& session, const QByteArray& reason) const {
    const auto answer = Answer(MwResponse::Login);
    answer->PutBoolean(MwField::ProcessResult, false);
    answer->PutCipherString(MwField::FailReason, reason);
    session.Channel->Send(*answer);
}

void TSessionRegistry::Login(TSession& session, const TMwParcel& request) {
    TLoginRequest login{request.GetCipherString(MwField::UserId), request.GetCipherString(MwField::UserPassword),
                        request.GetCipherString(MwField::NodeId)};
    // One guess at a time per connection: a second login waits for nobody.
    if (session.LoginPending)
        return RefuseLogin(session, "A login is already under way.");
    // The delay is reserved before the password is looked at, so a right password waits as long as
    // a wrong one.
    const auto delay = m_throttle.Reserve(login.User, session.Channel->Address(), TLoginThrottle::TClock::now());
    if (delay.count() == 0)
        return CheckLogin(session, login);
    // After failed logins the answer waits; the session may go meanwhile.
    m_intake.Refuse(MwRefusal::LoginDelayed);
    session.LoginPending = true;
    // Carries the connection id, as a reference to the session would dangle after Close. With the
    // inbox as the timer's context, the call is dropped if the inbox is destroyed first.
    QTimer::singleShot(delay, &m_inbox, [this, connectionId = session.ConnectionId, login = std::move(login)] {
        if (TSession* waiting = Find(connectionId)) {
            // Cleared first, because CheckLogin sets it again itself when the password needs the
            // slow check.
            waiting->LoginPending = false;
            CheckLogin(*waiting, login);
        }
    });
}

void TSessionRegistry::CheckLogin(TSession& session, const TLoginRequest& login) {
    switch (m_accounts.Judge(login.User, login.Password)) {
    case TAccounts::TVerdict::Right:
        return FinishLogin(session, login, true);
    case TAccounts::TVerdict::Wrong:
        return FinishLogin(session, login, false);
    case TAccounts::TVerdict::Slow:
        break;
    }
    // A kept hash is checked on the checking worker; the login waits meanwhile, and the session may go.
    session.LoginPending = true;
    // The address is copied now, since the channel may be gone when the result arrives and a wrong
    // guess must still be counted against it.
    const bool queued = CheckSlowly(
        login.User, login.Password,
        [this, connectionId = session.ConnectionId, address = session.Channel->Address(), login](bool right) {
            TSession* waiting = Find(connectionId);
            if (!waiting) // a guess counts even when its sender left
                return right ? void() : CredentialsFailed(login.User, address);
            waiting->LoginPending = false;
            FinishLogin(*waiting, login, right);
        });
    if (queued)
        return;
    // Taken back because no result will come; left set, it would turn away every further login on
    // this connection.
    session.LoginPending = false;
    m_intake.Refuse(MwRefusal::TaskBusy);
    RefuseLogin(session, "The node is busy; try again in a moment.");
}

// The order matters: credentials first, then the node's name, then the ending of an exclusive
// user's other sessions. A login that fails one of the first two leaves those sessions alone.
void TSessionRegistry::FinishLogin(TSession& session, const TLoginRequest& login, bool right) {
    const QByteArray& user = login.User;
    const QByteArray address = session.Channel->Address();
    const QByteArray name = m_accounts.Known(user);
    // An unknown user and a wrong password get the same answer, so the client cannot tell which
    // names exist.
    if (name.isEmpty() || !right) {
        CredentialsFailed(user, address);
        RefuseLogin(session, "Invalid user id or password.");
        if (!m_config.Quiet)
            qInfo("session %lld: login of '%s' refused", session.ConnectionId, PeerText(user).constData());
        return;
    }
    // Recorded before the node is checked: the password was right even if the login is then
    // refused for its node.
    m_throttle.Succeeded(name, address);
    if (!AnswersTo(login.Node))
        return RefuseLogin(session, "User node " + login.Node + " is not served here.");
    if (m_accounts.Find(name)->Exclusive) {
        // The newest login of an exclusive user wins; the older sessions are told and end.
        for (auto& [id, other] : m_sessions) {
            if (id != session.ConnectionId && other.SessionId != 0 && SameIgnoringCase(other.UserId, user)) {
                other.Channel->Send(*Answer(MwResponse::UserSupplanted));
                // Has to precede the zeroing below, since Unindex does nothing for a session whose
                // SessionId is 0.
                Unindex(other);
                other.SessionId = 0;
            }
        }
    }
    // Matters when a connection logs in again. With connection 7, public id 11 and old session id
    // 20, the index loses 20 and 11, then gains the new session id and 11, both leading to 7;
    // otherwise 20 would remain usable.
    Unindex(session);
    session.UserId = name;
    session.SessionId = NewId();
    m_bySessionId[session.SessionId] = session.ConnectionId;
    m_bySessionId[session.PublicSessionId] = session.ConnectionId;
    const auto answer = Answer(MwResponse::Login);
    answer->PutBoolean(MwField::ProcessResult, true);
    answer->PutInt64(MwField::SessionId, session.SessionId);
    answer->PutInt64(MwField::PublicSessionId, session.PublicSessionId);
    answer->PutCipherString(MwField::UserName, name);
    answer->PutInteger(MwField::UserType, 1);
    answer->PutCipherString(MwField::UserAttr, "");
    answer->PutCipherString(MwField::UserDesc, "");
    // An optional hook that may add fields of its own before the answer is sent.
    if (DescribeNode)
        DescribeNode(*answer);
    // Sent after the index is filled, so the session id can be found by the time the client uses
    // it.
    session.Channel->Send(*answer);
    if (!m_config.Quiet)
        qInfo("session %lld: '%s' logged in", session.ConnectionId, PeerText(name).constData());
}
