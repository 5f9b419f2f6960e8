#include "Reconnector.h"

#include "MwSysUtils.h"

TReconnector::TReconnector(QObject* parent) : QObject(parent) {
    m_timer.setInterval(5000);
    connect(&m_timer, &QTimer::timeout, this, [this] { WatchTick(); });
}

TReconnector::~TReconnector() {
    OnNeedReconnect = nullptr;
    OnReconnectSuccess = OnReconnectFail = OnReloginSuccess = OnReloginFail = nullptr;
    m_timer.stop();
}

void TReconnector::WatchTick() {
    TUserConnection* connection = m_connection;
    if (!connection || connection->Connected() || m_recovering)
        return; // watching: nothing to do while the session is up
    m_recovering = true;
    m_timer.stop();
    bool needReconnect = true, needRelogin = true;
    if (OnNeedReconnect)
        OnNeedReconnect(this, needReconnect, needRelogin);
    PumpWait(100);

    auto raise = [this](const Event& event) {
        if (event)
            event(this);
    };
    // The connection's own connect and login events stay silent during a recovery.
    if (needReconnect && m_connection) {
        const auto success = std::exchange(connection->OnConnectSuccess, nullptr);
        const auto fail = std::exchange(connection->OnConnectFail, nullptr);
        const bool connected = connection->Connect();
        connection->OnConnectSuccess = success;
        connection->OnConnectFail = fail;
        raise(connected ? OnReconnectSuccess : OnReconnectFail);
    }
    if (needRelogin && m_connection) {
        const auto success = std::exchange(connection->OnLoginSuccess, nullptr);
        const auto fail = std::exchange(connection->OnLoginFail, nullptr);
        const bool loggedIn = connection->Login();
        connection->OnLoginSuccess = success;
        connection->OnLoginFail = fail;
        raise(loggedIn ? OnReloginSuccess : OnReloginFail);
    }
    m_recovering = false;
    // A failed attempt is retried; a successful one goes back to watching; declining both stops.
    if (m_connection && (needReconnect || needRelogin))
        m_timer.start();
}
