#include "Reconnector.h"

#include "PumpWait.h"
#include "SessionDiagnostics.h"

TReconnector::TReconnector(QObject* parent) : QObject(parent) {
    m_timer.setInterval(5000);
    connect(&m_timer, &QTimer::timeout, this, [this] { WatchTick(); });
}

TReconnector::~TReconnector() {
    OnNeedReconnect = nullptr;
    OnReconnectSuccess = OnReconnectFail = OnReloginSuccess = OnReloginFail = nullptr;
    m_timer.stop();
}

void TReconnector::Start() {
    m_stopped = false;
    m_timer.start();
}

void TReconnector::Stop() {
    m_stopped = true;
    m_timer.stop();
}

void TReconnector::Raise(const Event& event) {
    if (event)
        event(this);
}

void TReconnector::WatchTick() {
    // Watching: nothing to do while the session is up, or while a Connect or Login of someone else's runs.
    if (!m_connection || m_connection->Connected() || m_connection->Busy() || m_recovering)
        return;
    const QPointer<TReconnector> self(this); // the recovery runs events: either side may go meanwhile
    m_recovering = true;
    m_stopped = false;
    m_timer.stop();
    Count(TSessionCounter::ReconnectAttempts);
    bool needReconnect = true, needRelogin = true;
    if (OnNeedReconnect)
        OnNeedReconnect(this, needReconnect, needRelogin);
    if (!self)
        return;
    PumpWait(100);
    if (!self)
        return;

    // The connection's own connect and login events stay silent during a recovery.
    if (needReconnect && m_connection) {
        const QPointer<TUserConnection> connection = m_connection;
        bool connected;
        {
            const TUserConnection::TQuietCalls quiet(*connection);
            connected = connection->Connect();
        }
        if (!self)
            return;
        if (connected)
            Count(TSessionCounter::ReconnectSuccesses);
        Raise(connected ? OnReconnectSuccess : OnReconnectFail);
        if (!self)
            return;
    }
    if (needRelogin && m_connection) {
        const QPointer<TUserConnection> connection = m_connection;
        bool loggedIn;
        {
            const TUserConnection::TQuietCalls quiet(*connection);
            loggedIn = connection->Login();
        }
        if (!self)
            return;
        Raise(loggedIn ? OnReloginSuccess : OnReloginFail);
        if (!self)
            return;
    }
    m_recovering = false;
    // A failed attempt is retried and a successful one goes back to watching; declining both, or a
    // Stop meanwhile, leaves the reconnector stopped.
    if (!m_stopped && m_connection && (needReconnect || needRelogin))
        m_timer.start();
}
