// The nodes that share one PostgreSQL database form a cluster. Each keeps a
// row there with its address, ports and session count and refreshes it;
// rows not refreshed in time are nodes gone. A push to all that one node
// takes from its operator reaches the clients of every node through
// a table and LISTEN/NOTIFY: small ones ride in the notice too, large ones
// are read from the table. A node that lost its listening connection reads
// what it missed from the table once it listens again. Nothing else passes
// between the nodes.
#pragma once

#include "MiddlewareServer.h"
#include "PushLedger.h"
#include "SqlDatabase.h"
#include "TaskPool.h"
#include "WorkInbox.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

struct pg_conn;

class TNodeCluster : public QObject {
public:
    // Connects to the cluster's database and prepares its tables; raises std::runtime_error.
    TNodeCluster(TMiddlewareServer& node, const TServerConfig& config);
    // Takes this node's row out, so that the others see it go at once.
    ~TNodeCluster() override;
    TNodeCluster(const TNodeCluster&) = delete;
    TNodeCluster& operator=(const TNodeCluster&) = delete;

    // Registers the node and keeps its row fresh.
    void Start();
    // From any thread: hands a push to all that this node took from its operator to the other nodes.
    void Publish(const TPushed& pushed);

private:
    void Refresh();
    void OnLiveNodes(const QList<QList<QByteArray>>& rows);
    // A connection that listens to the cluster's channel, or null; on any thread. The node's thread
    // takes it over.
    pg_conn* OpenListener() const;
    void TakeListener(pg_conn* listener);
    void DropListener();
    void OnNotified();
    void OnNotice(const QByteArray& payload);
    void CatchUp(); // delivers the pushes stored above the floor that this node has not heard
    void Deliver(qint64 id, const QList<QByteArray>& push);
    void Notify(const QByteArray& payload); // on the cluster's worker

    TMiddlewareServer& m_node;
    const TServerConfig& m_config;
    QByteArray m_connInfo;
    QByteArray m_channel;                     // set in the constructor
    std::unique_ptr<TSqlDatabase> m_database; // the cluster's worker's
    TWorkInbox m_inbox;                       // where the worker hands results to the node's thread
    // Node thread: the connection that listens, and the refresh in flight.
    pg_conn* m_listener = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Times the listening connection was lost, and how many of them a catch-up has covered.
    int m_losses = 0;
    int m_caughtUpTo = 0;
    bool m_catchingUp = false;
    TPushLedger m_heard;
    QTimer m_refresh;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    // Last, so that it goes first: its job may still use what is above.
    std::unique_ptr<TTaskPool> m_worker;
};
