// Pushed messages kept for the users who were away when they went out, so
// that a client can ask for their ids after it logs in (task 7). They are
// kept in the node's state database and outlive a restart; each task worker
// of the node uses a connection of its own, which the task host keeps.
#pragma once

#include "TaskHost.h"

#include <QByteArray>
#include <QList>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

class TMessageStore {
public:
    // Opens a connection to the state database for each of the host's task workers; raises
    // std::runtime_error. A PostgreSQL server that does not answer yet is prepared for once it does.
    TMessageStore(TTaskHost& host, const QString& databaseSpec, int retentionHours);

    // Keeps a message for users (on worker `worker`); false when the database refused.
    bool Keep(int worker, const QList<QByteArray>& userIds, const QByteArray& messageId);
    // Forgets a message for users who got it after all (from another node of the cluster).
    bool Forget(int worker, const QList<QByteArray>& userIds, const QByteArray& messageId);
    // The ids kept for a user within the retention time (oldest first); they are handed over and
    // forgotten, in one statement, so that each is reported once.
    QList<QByteArray> TakeFor(int worker, const QByteArray& userId);

private:
    // Makes the table once; why it could not, or empty.
    QByteArray Prepare(int worker);
    TSqlDatabase& Connection(int worker) { return *m_host.Resources(worker).StateDatabase; }
    qint64 Oldest() const;

    TTaskHost& m_host;
    std::chrono::hours m_retention;
    std::atomic<bool> m_prepared{false};
};
