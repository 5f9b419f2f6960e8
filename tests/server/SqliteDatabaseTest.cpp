// The node's SQLite connections, many to one file as the task workers hold
// them: writes of all of them are taken one after another in the order they
// come, reads go on beside a write, the wait for another process's writer
// is bounded by the busy time-out, queueing included, and a transaction
// stays the connection's own; a task's statement never leaves one open, on
// PostgreSQL (with FD_TEST_POSTGRES) either.
#include "SqlDatabase.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// These tests are about the connections, not about grants: the node's own statements are unchecked.
const TSqlPolicy kTrusted = TSqlPolicy::All();

// Each test gets a fixture of its own and so a new, empty directory. Connections opened in a test
// share one file there, and as locals of the test body they are gone before the directory is
// removed.
class SqliteDatabaseTest : public testing::Test {
protected:
    QString Spec() const { return "sqlite:" + m_dir.filePath("tasks.db"); }
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(SqliteDatabaseTest, ManyConnectionsWritingAtOnceAllGetIn) {
    // 16 connections with 150 rows each come to 2,400 inserts, and each thread adds 15 updates, at
    // rows 0, 10 and so on up to 140.
    constexpr int kConnections = 16, kRowsEach = 150;
    std::vector<std::unique_ptr<TSqlDatabase>> connections;
    for (int i = 0; i < kConnections; ++i)
        connections.push_back(OpenSqlDatabase(Spec()));
    // Ids and failures have one slot per thread, sized before the threads start, so each thread
    // writes only to its own element and no lock is needed.
    std::vector<std::vector<QByteArray>> ids(kConnections);
    std::vector<int> failures(kConnections, 0);
    std::vector<std::thread> writers;
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the rest is captured by reference and outlives them, since they are joined below.
    for (int i = 0; i < kConnections; ++i)
        writers.emplace_back([&, i] {
            // Inserts come back with their rowid. In every tenth round an update must then change
            // exactly the rows this thread has inserted so far: 1 at row 0, 11 at row 10, 141 at
            // row 140. The filter on Computer keeps the other threads' rows out of that count.
            for (int row = 0; row < kRowsEach; ++row) {
                const TSqlRows inserted =
                    connections[i]->Query("insert into Table_installation(Computer, ver) values (?, ?) returning rowid",
                                          {QByteArray::number(i), QByteArray::number(row)});
                if (inserted.Ok && inserted.Rows.size() == 1)
                    ids[i].push_back(inserted.Rows[0].value(0));
                else
                    ++failures[i];
                // Statements of the task form too, with the count of rows they changed.
                if (row % 10 == 0 && connections[i]
                                             ->Execute("update Table_installation set oss = 'x' where Computer = '" +
                                                           QByteArray::number(i) + "'",
                                                       kTrusted)
                                             .RecordsAffected != row + 1)
                    ++failures[i];
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    // A rowid handed to two connections would collapse in the set and leave it smaller than 2,400.
    std::set<QByteArray> distinct;
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_EQ(failures[i], 0) << "connection " << i;
        distinct.insert(ids[i].begin(), ids[i].end());
    }
    EXPECT_EQ(distinct.size(), size_t(kConnections * kRowsEach));
    // The ids show only what the connections were told; the count shows what the file really
    // holds.
    const TSqlRows count = connections[0]->Query("select count(*) from Table_installation", {});
    ASSERT_TRUE(count.Ok);
    EXPECT_EQ(count.Rows.value(0).value(0).toInt(), kConnections * kRowsEach);
}

TEST_F(SqliteDatabaseTest, ReadsGoOnBesideAHeldWriteLockAndAWriteWaitsNoLongerThanItsTimeOutInAll) {
    const auto db = OpenSqlDatabase(Spec());
    ASSERT_TRUE(db->Execute("insert into Table_installation(Computer) values ('before')", kTrusted).Ok);
    // Another process holds the file's write lock.
    sqlite3* other = nullptr;
    // This handle is opened straight through the SQLite library, so whatever order the node's
    // connections keep among themselves does not cover it: they meet it only at the file's lock.
    ASSERT_EQ(sqlite3_open(m_dir.filePath("tasks.db").toUtf8().constData(), &other), SQLITE_OK);
    // Immediate takes the write lock at once; a plain begin would take none until its first write,
    // and the writers below would get in.
    ASSERT_EQ(sqlite3_exec(other, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);

    std::vector<std::unique_ptr<TSqlDatabase>> writers;
    for (int i = 0; i < 3; ++i)
        writers.push_back(OpenSqlDatabase(Spec()));
    std::vector<TSqlResult> results(writers.size());
    // The clock starts once the writers are open, so that the time spent opening them does not
    // count.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < writers.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] = writers[i]->Execute("insert into Table_installation(Computer) values ('held')", kTrusted);
        });
    // The read runs while the lock is held and the inserts are under way; it must succeed and find
    // only the row committed beforehand.
    const TSqlRows read = db->Query("select Computer from Table_installation", {});
    ASSERT_TRUE(read.Ok) << read.ErrorText.constData();
    EXPECT_EQ(read.Rows, (QList<QList<QByteArray>>{{"before"}}));
    // The lock goes two seconds after the 5 s time-out: a write that waited its turn behind the first and
    // then began a time-out of its own would get in.
    std::this_thread::sleep_until(start + std::chrono::seconds(7));
    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    for (std::thread& thread : threads)
        thread.join();
    // With the wait counted from the call, all three give up at about 5 s. Had the second started
    // a fresh 5 s after the first, it would have waited until 10 s and found the lock free at 7 s.
    for (const TSqlResult& result : results) {
        EXPECT_FALSE(result.Ok);
        // SQLite keeps the primary code in the low byte of an extended one, so the mask accepts
        // every kind of busy: 517 & 0xff is 5, which is SQLITE_BUSY.
        EXPECT_EQ(result.ErrorCode.toInt() & 0xff, SQLITE_BUSY) << result.ErrorText.constData();
    }
    sqlite3_close(other);
    // A connection whose write timed out must still be usable once the lock has gone.
    EXPECT_TRUE(writers[0]->Execute("insert into Table_installation(Computer) values ('after')", kTrusted).Ok);
}

TEST_F(SqliteDatabaseTest, AnEmptyStatementIsAnError) {
    const auto db = OpenSqlDatabase(Spec());
    // SQLite compiles such text to no statement at all and reports success, so the error has to
    // come from the connection class, in both Execute and Query.
    for (const QByteArray& statement : {QByteArray(), QByteArray("  "), QByteArray(";")}) {
        EXPECT_FALSE(db->Execute(statement, kTrusted).Ok) << statement.constData();
        EXPECT_FALSE(db->Query(statement, {}).Ok) << statement.constData();
    }
}

TEST_F(SqliteDatabaseTest, ATransactionStaysTheConnectionsOwn) {
    const auto db = OpenSqlDatabase(Spec()), other = OpenSqlDatabase(Spec());
    auto rows = [&](TSqlDatabase& on) {
        return on.Query("select Computer from Table_installation order by Computer", {}).Rows.size();
    };
    // The spellings differ in case, leading blank and kind; a savepoint outside a transaction
    // opens one too. Each round leaves two rows, 'kept' and 'next', so before is 0, 2, 4 and 6.
    for (const QByteArray begin : {"begin", "BEGIN IMMEDIATE", " begin exclusive transaction", "savepoint s"}) {
        SCOPED_TRACE(begin.constData());
        const qsizetype before = rows(*db);
        ASSERT_TRUE(db->Query(begin, {}).Ok);
        ASSERT_TRUE(db->Query("insert into Table_installation(Computer) values (?)", {"undone"}).Ok);
        EXPECT_EQ(rows(*db), before + 1) << "the transaction sees its own write";
        // In the exclusive round this read gets through only in SQLite's write-ahead log mode; in
        // its other journal modes an exclusive transaction shuts readers out.
        EXPECT_EQ(rows(*other), before) << "no one else sees it yet";
        ASSERT_TRUE(db->Query(begin.startsWith("savepoint") ? "rollback to s" : "rollback", {}).Ok);
        // Rolling back to a savepoint undoes the changes but leaves it open. Without the release
        // the next savepoint would be nested in it, and releasing that one would commit nothing.
        if (begin.startsWith("savepoint")) {
            ASSERT_TRUE(db->Query("release s", {}).Ok);
        }
        EXPECT_EQ(rows(*db), before) << "a rollback undoes it";

        ASSERT_TRUE(db->Query(begin, {}).Ok);
        ASSERT_TRUE(db->Query("insert into Table_installation(Computer) values ('kept')", {}).Ok);
        // Releasing the outermost savepoint commits, just as commit does for the other spellings.
        ASSERT_TRUE(db->Query(begin.startsWith("savepoint") ? "release s" : "commit", {}).Ok);
        EXPECT_EQ(rows(*other), before + 1);
        EXPECT_TRUE(other->Execute("insert into Table_installation(Computer) values ('next')", kTrusted).Ok)
            << "the file is free for the others again";
    }
}

// A task's statement that opens a transaction would hold the connection (and the file's writes) for
// whoever comes next.
TEST_F(SqliteDatabaseTest, ATaskThatWouldLeaveATransactionOpenFailsAndHoldsNoOne) {
    const auto db = OpenSqlDatabase(Spec()), other = OpenSqlDatabase(Spec());
    for (const QByteArray begin : {"begin", "begin immediate", "savepoint s"}) {
        SCOPED_TRACE(begin.constData());
        // Execute is held to a stricter rule than Query, which in the test above may leave a
        // transaction open from one call to the next.
        const TSqlResult opened = db->Execute(begin, kTrusted);
        EXPECT_FALSE(opened.Ok);
        EXPECT_EQ(opened.ErrorText, kTransactionAcrossTasks);
        // The same connection writes first: were the refused transaction still open, this insert
        // would stay inside it and the other connection's insert would wait for the lock in vain.
        ASSERT_TRUE(db->Execute("insert into Table_installation(Computer) values ('task')", kTrusted).Ok);
        EXPECT_TRUE(other->Execute("insert into Table_installation(Computer) values ('other')", kTrusted).Ok)
            << "the file is free for the others";
    }
    // Three rounds of two inserts make 6. Counting through the other connection leaves out
    // anything the first had not committed.
    EXPECT_EQ(other->Query("select count(*) from Table_installation", {}).Rows.value(0).value(0), "6")
        << "each task's insert was committed on its own";
}

// A statement that opens a transaction without saying so first would hold every connection's writes.
TEST_F(SqliteDatabaseTest, AWriteThatWouldLeaveTheWriterInATransactionFailsAndHoldsNoOne) {
    const auto db = OpenSqlDatabase(Spec()), other = OpenSqlDatabase(Spec());
    // SQLite skips the leading comment and begins the transaction, though the text does not start
    // with the word begin.
    const TSqlResult hidden = db->Execute("/* x */ begin immediate", kTrusted);
    EXPECT_FALSE(hidden.Ok);
    EXPECT_TRUE(hidden.ErrorText.contains("transaction")) << hidden.ErrorText.constData();
    EXPECT_TRUE(other->Execute("insert into Table_installation(Computer) values ('free')", kTrusted).Ok);
    // The count is taken on the connection that did not insert, so it can see the row only if that
    // was committed.
    const TSqlRows seen = db->Query("select count(*) from Table_installation", {});
    EXPECT_EQ(seen.Rows.value(0).value(0), "1") << "the write was committed, not held in a transaction";
}

TEST(PostgresTaskStatements, ATaskThatWouldLeaveATransactionOpenFails) {
    const QByteArray conninfo = qgetenv("FD_TEST_POSTGRES");
    if (conninfo.isEmpty())
        GTEST_SKIP() << "FD_TEST_POSTGRES names no PostgreSQL server";
    const auto db = OpenSqlDatabase("postgres:" + QString::fromUtf8(conninfo));
    const auto other = OpenSqlDatabase("postgres:" + QString::fromUtf8(conninfo));
    // The process id keeps test runs that share one server from using the same table.
    const QByteArray table = "fd_task_tx_" + QByteArray::number(QCoreApplication::applicationPid());
    ASSERT_TRUE(db->Execute("create table " + table + "(n integer)", kTrusted).Ok);
    for (const QByteArray begin : {"begin", "start transaction isolation level serializable"}) {
        SCOPED_TRACE(begin.constData());
        const TSqlResult opened = db->Execute(begin, kTrusted);
        EXPECT_FALSE(opened.Ok);
        EXPECT_EQ(opened.ErrorText, kTransactionAcrossTasks);
        ASSERT_TRUE(db->Execute("insert into " + table + " values (1)", kTrusted).Ok);
    }
    // Two rounds with one insert each make 2, read from the connection that wrote none of them.
    EXPECT_EQ(other->Query("select count(*) from " + table, {}).Rows.value(0).value(0), "2")
        << "each task's insert was committed on its own";
    db->Execute("drop table " + table, kTrusted);
}
