// The nodes that share one PostgreSQL database form a cluster. Each keeps a
// row there with its address, ports and session count and refreshes it;
// rows not refreshed in time are nodes gone. A push to all that one node
// takes from its operator reaches the clients of every node through
// a table and LISTEN/NOTIFY: small ones ride in the notice too, large ones
// are read from the table. A node that lost its listening connection reads
// what it missed from the table once it listens again. Nothing else passes
// between the nodes.
//
// The database may be away, at the start or later: the node serves its own
// sessions meanwhile and tries again at each refresh. Its pushes wait in
// order until the database takes them, and the other nodes are judged gone
// only by a table this node could refresh its own row in.
#pragma once

#include "MiddlewareServer.h"
#include "PushLedger.h"
#include "SqlDatabase.h"
#include "TaskPool.h"
#include "WorkInbox.h"

#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

struct pg_conn;

class TNodeCluster : public QObject {
public:
    TNodeCluster(TMiddlewareServer& node, const TServerConfig& config);
    // Takes this node's row out, so that the others see it go at once.
    ~TNodeCluster() override;
    TNodeCluster(const TNodeCluster&) = delete;
    TNodeCluster& operator=(const TNodeCluster&) = delete;

    // Prepares the cluster's database (now, or once it answers), registers the node and keeps its row fresh.
    // Called as the node begins to serve: pushes stored from then on reach its sessions.
    void Start();
    // From any thread: hands a push to all that this node took from its operator to the other nodes,
    // and tells its OnClusterOutcome on the node's thread what became of it.
    void Publish(const TPushed& pushed);

    // Pushes waiting for the database, and the longest they may queue up to.
    static constexpr int kMostWaitingPushes = 1000;
    static constexpr qsizetype kMostWaitingBytes = 64 << 20;

private:
    // A push this node took and the cluster has not had yet.
    struct TWaitingPush {
        TPushed Pushed;
        qint64 Id = 0;     // its row, once stored
        bool Told = false; // its outcome went out
    };

    // ---- on the cluster's worker ----
    bool Prepare(); // the tables, the channel and a listening connection; false while the database is away
    // Stores this node's row and reads every node's, with its age in seconds; nothing when either failed.
    std::optional<QList<QList<QByteArray>>> StoreRowAndRead(const QList<QByteArray>& row);
    void PassOnWaiting();
    bool Store(TWaitingPush& push);
    bool Notify(const QByteArray& payload);
    void Tell(TWaitingPush& push, TClusterOutcome outcome);
    void Away(const char* what, const QByteArray& why); // the first failure of an outage is logged
    void Back();
    // A connection that listens to the cluster's channel, or null (with why). The node's thread takes it over.
    pg_conn* OpenListener(QByteArray* why = nullptr) const;

    // ---- on the node's thread ----
    void Refresh();
    void OnLiveNodes(const QList<QList<QByteArray>>& rows, bool lenient);
    void TakeListener(pg_conn* listener);
    void DropListener();
    void OnNotified();
    void OnNotice(const QByteArray& payload);
    void CatchUp();       // delivers the pushes stored above the floor that this node has not heard
    bool Reading() const; // pushes missed or large are being read: later notices wait
    void ReleaseHeld();
    void Deliver(qint64 id, const QList<QByteArray>& push);

    TMiddlewareServer& m_node;
    const TServerConfig& m_config;
    QByteArray m_connInfo;
    TWorkInbox m_inbox; // where the worker hands results to the node's thread

    // The cluster's worker's.
    std::unique_ptr<TSqlDatabase> m_database;
    QByteArray m_channel; // named once the database answered
    bool m_prepared = false;
    // When the node began serving (set again by Start, before any job of the worker's).
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    bool m_away = false;                                  // the database failed the last thing asked of it
    bool m_rowStored = false;                             // the last refresh stored this node's row
    std::chrono::steady_clock::time_point m_lenientUntil; // see OnLiveNodes
    std::deque<TWaitingPush> m_waiting;
    qsizetype m_waitingBytes = 0;

    // The node's thread's: the connection that listens, and the refresh in flight.
    pg_conn* m_listener = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Times the listening connection was lost, and how many of them a catch-up has covered.
    int m_losses = 0;
    int m_caughtUpTo = 0;
    bool m_catchingUp = false;
    int m_reading = 0;              // large pushes being read from the table
    std::vector<QByteArray> m_held; // notices that came while pushes were still to be read
    TPushLedger m_heard;
    QSet<QByteArray> m_live; // the other nodes' ids (lower case) as last judged live
    QTimer m_refresh;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    // Last, so that it goes first: its job may still use what is above.
    std::unique_ptr<TTaskPool> m_worker;
};
