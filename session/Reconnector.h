// Watches a connection and, once its session has ended, connects and logs in
// again on a timer. It keeps watching after a recovery, so a session that
// drops twice in one run is recovered twice; a recovery never overlaps another,
// a Stop during one holds, and the watched connection may go away meanwhile.
#pragma once

#include "UserConnection.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

class TReconnector : public QObject {
public:
    using Event = std::function<void(TReconnector* sender)>;
    using ReconnectEvent = std::function<void(TReconnector* sender, bool& needReconnect, bool& needRelogin)>;

    explicit TReconnector(QObject* parent = nullptr);
    ~TReconnector() override;

    int RetryInterval() const { return m_timer.interval(); }
    void SetRetryInterval(int milliseconds) { m_timer.setInterval(milliseconds); }
    TUserConnection* UserConn() const { return m_connection; }
    void SetUserConn(TUserConnection* connection) { m_connection = connection; }
    bool Watching() const { return m_timer.isActive(); }

    void Start();
    void Stop();

    ReconnectEvent OnNeedReconnect;
    Event OnReconnectSuccess, OnReconnectFail, OnReloginSuccess, OnReloginFail;

private:
    void WatchTick();
    void Raise(const Event& event);

    QTimer m_timer;
    QPointer<TUserConnection> m_connection; // cleared when the connection is destroyed
    bool m_recovering = false;
    bool m_stopped = false; // Stop was called during a recovery: no re-arming after it
};
