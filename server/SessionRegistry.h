// The sessions of a node's message port and the logins on them: the session
// table, the accounts, the throttle on failed logins and the checks of offered
// passwords, for the message port's logins and the task port's credentials
// alike. The node's thread's.
#pragma once

#include "Accounts.h"
#include "FrameChannel.h"
#include "LoginThrottle.h"
#include "NodeIntake.h"
#include "ServerConfig.h"
#include "TaskHost.h"
#include "WorkInbox.h"

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

class TSessionRegistry {
public:
    struct TSession {
        TFrameChannel* Channel = nullptr;
        qint64 ConnectionId = 0;
        qint64 PublicSessionId = 0;
        qint64 SessionId = 0; // 0 until logged in
        QByteArray UserId;
        bool LoginPending = false; // a login waits out the throttle's delay or its password check
    };

    // Password hashes are checked on the host's checking worker.
    TSessionRegistry(const TServerConfig& config, TNodeIntake& intake, TTaskHost& host);

    // Puts what a login's answer says of the node: its web ports and node lists. Set by the node.
    std::function<void(TMwParcel& answer)> DescribeNode;

    // A new session on a channel, with fresh ids.
    TSession& Open(TFrameChannel* channel);
    void Close(qint64 connectionId);
    TSession* Find(qint64 connectionId);
    // A logged-in session by its private or public session id.
    const TSession* FindLoggedIn(qint64 sessionId) const;
    int Count() const { return int(m_sessions.size()); }
    int LoggedIn() const;

    struct TReach {
        int Sessions = 0;              // the sessions the bytes were queued for
        std::vector<QByteArray> Users; // the logged-in users among them
    };
    // Sends the same bytes to every session, logged in or not (a client need not log in to hear what
    // goes to all), or to one.
    TReach Broadcast(const QByteArray& wire);
    TReach SendTo(qint64 connectionId, const QByteArray& wire);

    // Answers a login request on a session, now or once its delay or password check is over.
    void Login(TSession& session, const TMwParcel& request);

    enum class TCredentials {
        Right,
        Wrong,
        Throttled, // the address failed too often lately: not even looked at
        Busy,      // the password checks are too many already
        Later      // checked on the checking worker: the outcome comes to later
    };
    // Credentials sent with a task request from an address. A failure counts also when its sender left
    // before the check ended.
    TCredentials OfferCredentials(const QByteArray& user, const QByteArray& password, const QByteArray& address,
                                  std::function<void(bool right)> later);

private:
    struct TLoginRequest {
        QByteArray User, Password, Node;
    };
    void CheckLogin(TSession& session, const TLoginRequest& login);
    void FinishLogin(TSession& session, const TLoginRequest& login, bool right);
    void RefuseLogin(TSession& session, const QByteArray& reason) const;
    // An answer to a session under the transfer key, with its response id.
    std::unique_ptr<TMwParcel> Answer(int responseId) const;
    // Checks a password against a hash on the checking worker; then gets the outcome on the node's
    // thread. False, with nothing queued, when the checks are too many already.
    bool CheckSlowly(const QByteArray& user, const QByteArray& password, std::function<void(bool right)> then);
    void CredentialsFailed(const QByteArray& user, const QByteArray& address);
    // This node's own id, or the cluster's.
    bool AnswersTo(const QByteArray& nodeId) const;
    void Unindex(const TSession& session);
    qint64 NewId();

    const TServerConfig& m_config;
    TNodeIntake& m_intake;
    TTaskHost& m_host;
    TLoginThrottle m_throttle;
    TAccounts m_accounts;
    std::map<qint64, TSession> m_sessions;            // by connection id
    std::unordered_map<qint64, qint64> m_bySessionId; // logged-in sessions' ids to their connection ids
    std::mt19937_64 m_random;                         // only with a fixed id seed
    TWorkInbox m_inbox;                               // where the checking worker hands its outcomes
};
