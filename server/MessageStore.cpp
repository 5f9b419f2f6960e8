/*
 * Keeps one row per user and message in kept_messages, written by Keep, removed by Forget and
 * handed over by TakeFor. Each call names its worker and uses that worker's connection, after
 * Prepare has made sure the table exists. User ids are lower-cased in the statements that name
 * one, so the case a caller uses does not matter. Keep and Forget return false on failure, while
 * TakeFor throws.
 */
#include "MessageStore.h"

#include <QtGlobal>
#include <algorithm>
#include <stdexcept>

namespace {

qint64 NowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

TMessageStore::TMessageStore(TTaskHost& host, const QString& databaseSpec, int retentionHours)
    : m_host(host), m_retention(retentionHours) {
    for (int worker = 0; worker < host.TaskWorkers(); ++worker)
        host.Resources(worker).StateDatabase = OpenStateDatabase(databaseSpec);
    if (const QByteArray why = Prepare(0); !why.isEmpty()) {
        // A database server may come later, and the node serves meanwhile; a file that fails fails for good.
        if (!databaseSpec.startsWith("postgres:"))
            throw std::runtime_error("cannot prepare the state database: " + why.toStdString());
        qWarning("cannot prepare the state database yet (%s): messages for absent users are kept once it answers",
                 why.constData());
    }
}

QByteArray TMessageStore::Prepare(int worker) {
    // Once one worker has succeeded, later calls skip the schema statements; after a failure the
    // next call tries again, which is how a late database server gets its table.
    if (m_prepared)
        return {};
    // Two nodes that make the table at once: the one that loses sees it made when it tries again.
    TSqlRows made;
    for (int attempt = 0; attempt < 2 && !made.Ok; ++attempt)
        for (const char* schema : {"create table if not exists kept_messages(user_id text not null, message_id "
                                   "text not null, kept_at bigint not null)",
                                   "create index if not exists kept_messages_user on kept_messages(user_id)"})
            if (!(made = Connection(worker).Query(schema, {})).Ok)
                break;
    m_prepared = made.Ok;
    return made.Ok ? QByteArray() : made.ErrorText.isEmpty() ? QByteArray("no reason given") : made.ErrorText;
}

qint64 TMessageStore::Oldest() const {
    // With 24 hours of retention this is now less 86400000000 microseconds, the unit of kept_at.
    return NowMicroseconds() - std::chrono::duration_cast<std::chrono::microseconds>(m_retention).count();
}

bool TMessageStore::Keep(int worker, const QList<QByteArray>& userIds, const QByteArray& messageId) {
    if (!Prepare(worker).isEmpty())
        return false;
    TSqlDatabase& db = Connection(worker);
    const QByteArray now = QByteArray::number(NowMicroseconds());
    bool ok = db.Query("begin", {}).Ok;
    // Expired rows of all users go here, in the same transaction as the inserts, as the store has
    // no separate sweep.
    ok = ok && db.Query("delete from kept_messages where kept_at < ?", {QByteArray::number(Oldest())}).Ok;
    // After the first failure ok stays false, the remaining inserts are skipped and the rollback
    // undoes the earlier ones, so the message is not left kept for some users only.
    for (const QByteArray& user : userIds)
        ok = ok && db.Query("insert into kept_messages(user_id, message_id, kept_at) values (?, ?, ?)",
                            {user.toLower(), messageId, now})
                       .Ok;
    ok = ok && db.Query("commit", {}).Ok;
    if (!ok)
        db.Query("rollback", {});
    return ok;
}

bool TMessageStore::Forget(int worker, const QList<QByteArray>& userIds, const QByteArray& messageId) {
    if (!Prepare(worker).isEmpty())
        return false;
    TSqlDatabase& db = Connection(worker);
    bool ok = db.Query("begin", {}).Ok;
    for (const QByteArray& user : userIds)
        ok = ok &&
             db.Query("delete from kept_messages where user_id = ? and message_id = ?", {user.toLower(), messageId}).Ok;
    ok = ok && db.Query("commit", {}).Ok;
    if (!ok)
        db.Query("rollback", {});
    return ok;
}

QList<QByteArray> TMessageStore::TakeFor(int worker, const QByteArray& userId) {
    // Thrown rather than returned as an empty list, which would read as no messages kept.
    if (const QByteArray why = Prepare(worker); !why.isEmpty())
        throw std::runtime_error("the kept messages cannot be read: " + why.toStdString());
    const TSqlRows taken = Connection(worker).Query(
        "delete from kept_messages where user_id = ? returning kept_at, message_id", {userId.toLower()});
    if (!taken.Ok)
        throw std::runtime_error("the kept messages cannot be read: " + taken.ErrorText.toStdString());
    std::vector<std::pair<qint64, QByteArray>> kept;
    const qint64 oldest = Oldest();
    // The delete took expired rows too; they are dropped here and not reported.
    for (const QList<QByteArray>& row : taken.Rows)
        if (row.size() == 2 && row[0].toLongLong() >= oldest)
            kept.emplace_back(row[0].toLongLong(), row[1]);
    // The returned rows come in no set order; the pairs sort by time first, then by id.
    std::sort(kept.begin(), kept.end());
    QList<QByteArray> ids;
    for (const auto& entry : kept)
        ids.append(entry.second);
    return ids;
}
