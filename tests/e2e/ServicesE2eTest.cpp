// The services against a real freightdesk-server: reconnection, the receiver's
// backup ids, remote SQL into a real SQLite file (and PostgreSQL when
// FD_TEST_POSTGRES names one), remote ini values in both compression modes.
#include "DbAccessor.h"
#include "MsgReceiver.h"
#include "PumpWait.h"
#include "Reconnector.h"
#include "RemoteIniFile.h"
#include "ScriptedPeer.h"
#include "ServerProcess.h"
#include "SessionFrames.h"
#include "WaitFor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// The CLI tests below spell out admin and secret again as arguments, so changing the account here
// means changing it there too. Tests add their own options to this list with +.
const QStringList kServiceUsers{"--user", "admin:secret"};

// Runs two rounds of kill, wait and restart against one client. The counters run on across both
// rounds, so round 1 waits for 2 failed retries and round 2 for a total of 4, while reconnects and
// relogins must equal the round number exactly.
TEST(ReconnectorE2e, RecoversARestartedServerEveryTimeItDrops) {
    // Both server processes get the same port list, because the client is configured once, before
    // the first round, and has to find the restarted server where the old one was.
    const QStringList ports = ServerProcess::PortsForRestarts();
    auto server = std::make_unique<ServerProcess>(kServiceUsers + ports);
    TUserConnection c;
    Configure(c, *server);
    ASSERT_TRUE(c.Connect() && c.Login());
    // The handlers capture these counters by reference. They are declared before the reconnector,
    // as the connection is, so they are still there when the reconnector is destroyed.
    int connectEvents = 0, reconnects = 0, relogins = 0, failures = 0;
    // Set before the reconnector takes over the connection, so that the end of the test can check
    // two things: that the handler was not called during a recovery, and that it is still
    // installed afterwards.
    c.OnConnectSuccess = [&](TUserConnection*) { ++connectEvents; };
    TReconnector reconnector;
    reconnector.SetUserConn(&c);
    reconnector.SetRetryInterval(300);
    reconnector.OnReconnectSuccess = [&](TReconnector*) { ++reconnects; };
    reconnector.OnReloginSuccess = [&](TReconnector*) { ++relogins; };
    reconnector.OnReconnectFail = [&](TReconnector*) { ++failures; };
    reconnector.Start();

    for (int round = 1; round <= 2; ++round) {
        server->Kill();
        ASSERT_TRUE(WaitFor([&] { return !c.Connected(); }));
        ASSERT_TRUE(WaitFor([&] { return failures >= round * 2; })) << "retries while the server is down";
        // The new ServerProcess is constructed before the assignment destroys the old object. The
        // ports are free for it because Kill has already ended the old process.
        server = std::make_unique<ServerProcess>(kServiceUsers + ports);
        ASSERT_TRUE(WaitFor([&] { return relogins == round; })) << "round " << round;
        EXPECT_EQ(reconnects, round);
        EXPECT_TRUE(c.LoggedIn());
        EXPECT_TRUE(reconnector.Watching()); // it goes on watching
    }
    EXPECT_EQ(connectEvents, 0); // the connection's own events stay silent during a recovery
    EXPECT_TRUE(c.OnConnectSuccess);
}

// The handler's two flags are both input and output: they arrive set, and what the handler leaves
// in them decides the next step. The test first answers relogin without reconnect, then declines
// both.
TEST(ReconnectorE2e, HonoursWhatOnNeedReconnectDecides) {
    TUserConnection c;
    c.SetRootNodeId("china");
    c.SetRootNodeAddress("127.0.0.1");
    c.SetUserNodeId("china");
    c.SetUserNodeMsgPort(1); // nothing there: the session is down
    TReconnector reconnector;
    reconnector.SetUserConn(&c);
    reconnector.SetRetryInterval(100);
    int asked = 0, reloginFails = 0, reconnectAttempts = 0;
    // The handler reads these afresh at each question, so a later assignment in the test body
    // changes the next answer without installing a new handler.
    bool reconnect = false, relogin = true;
    reconnector.OnNeedReconnect = [&](TReconnector*, bool& needReconnect, bool& needRelogin) {
        ++asked;
        EXPECT_TRUE(needReconnect && needRelogin); // both come in set
        needReconnect = reconnect;
        needRelogin = relogin;
    };
    reconnector.OnReconnectFail = [&](TReconnector*) { ++reconnectAttempts; };
    reconnector.OnReloginFail = [&](TReconnector*) { ++reloginFails; };
    reconnector.Start();
    ASSERT_TRUE(WaitFor([&] { return reloginFails >= 2; }, 5000)); // relogin only: fails with 02001, retried
    EXPECT_EQ(reconnectAttempts, 0);
    EXPECT_EQ(c.LastErrorCode(), QByteArray("02001"));
    relogin = false; // declining both stops the reconnector
    // Taken after relogin is cleared and before events are pumped again, so the next question is
    // the first to get the new answer. That one question brings asked to before + 1.
    const int before = asked;
    ASSERT_TRUE(WaitFor([&] { return !reconnector.Watching() && asked > before; }, 5000));
    // Four retry intervals of 100 ms: a reconnector that was still running would ask again in this
    // time and break the exact count below.
    PumpWait(400);
    EXPECT_EQ(asked, before + 1);
}

// The news is pushed before a client has connected, which is why the server reports no delivery.
// After login and activation the three ids must arrive together in a single report; the last part
// checks that live messages come through the other handler.
TEST(MsgReceiverE2e, MessagesKeptWhileAwayAreReportedOnceAfterActivation) {
    ServerProcess server(kServiceUsers);
    for (const char* title : {"one", "two", "three"})
        ASSERT_TRUE(
            server.Control({"push-news", "--title", title, "--title-url", "u", "--text", "t", "--text-url", "v"})
                .contains(R"("delivered":0)"));
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect() && c.Login());
    TMsgReceiver receiver;
    receiver.SetUserConnection(&c);
    // One entry per call of the handler, holding the ids of that call. The outer size therefore
    // counts reports and the inner size counts messages, and the test expects 1 and 3.
    QList<QStringList> reports;
    receiver.OnBackupMessages = [&](TMsgReceiver*, const QStringList& ids) { reports << ids; };
    receiver.SetActive(true);
    EXPECT_TRUE(reports.isEmpty()); // half a second later
    ASSERT_TRUE(WaitFor([&] { return !reports.isEmpty(); }, 3000));
    // Longer than the half second before the first report, so a report that was repeated at the
    // same pace would show up in the size check.
    PumpWait(700);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].size(), 3);

    QStringList titles;
    // Joins title and sender with '@'. The sender itself contains one: title "live" from
    // "system@china" gives "live@system@china".
    receiver.OnAllConnectionsMessage = [&](TMsgReceiver*, TMwParcel& message, const QString& from) {
        titles << message.GetText("title") + "@" + from;
    };
    ASSERT_TRUE(server.Control({"push-news", "--title", "live", "--title-url", "u", "--text", "t", "--text-url", "v"})
                    .contains(R"("delivered":1)"));
    ASSERT_TRUE(WaitFor([&] { return !titles.isEmpty(); }));
    EXPECT_EQ(titles, QStringList{"live@system@china"});
}

// An operator may name the data folder relative to where the server is started; its control socket
// then still lies in that folder, where push-news finds it.
TEST(ServerControl, ARelativeDataFolderKeepsItsControlSocket) {
    // Declared before the two processes, so the folder is removed after their QProcess objects are
    // gone. The test drives QProcess itself because it has to set the working directory, against
    // which the relative "data" is resolved.
    QTemporaryDir work;
    QProcess server;
    server.setWorkingDirectory(work.path());
    server.start(FD_SERVER_PATH, {"--data", "data", "--user", "admin:secret", "--addr-port", "0", "--msg-port", "0",
                                  "--task-port", "0", "--quiet"});
    ASSERT_TRUE(server.waitForReadyRead(10000)) << server.readAllStandardError().constData();
    // The first line of output has to name the socket by its full path under the working
    // directory. encodeName turns the expected path into file name bytes, to compare with the raw
    // output.
    EXPECT_TRUE(server.readLine().contains(QFile::encodeName(work.filePath("data/control.sock"))));
    QProcess control;
    // The second process gets the same working directory, since its own "data" has to resolve to
    // the same folder for it to reach the socket.
    control.setWorkingDirectory(work.path());
    control.start(FD_SERVER_PATH, {"push-news", "--data", "data", "--title", "t", "--title-url", "u", "--text", "x",
                                   "--text-url", "v"});
    ASSERT_TRUE(control.waitForFinished(10000));
    EXPECT_EQ(control.exitCode(), 0) << control.readAllStandardError().constData();
    EXPECT_TRUE(control.readAllStandardOutput().contains(R"("delivered":0)"));
    server.terminate();
    EXPECT_TRUE(server.waitForFinished(10000));
}

// The client's settings file (section "middleware") points the server at the same ports, transfer
// key and user: one file for both.
TEST(ServerControl, AClientsSettingsFileConfiguresTheServerToo) {
    QTemporaryDir dir;
    const QString file = dir.filePath("confing.ini");
    {
        // QSettings writes its changes to disk at the latest when it is destroyed. The enclosing
        // block ends its life before the server is started and reads the file.
        QSettings ini(file, QSettings::IniFormat);
        ini.setValue("middleware/transfer_key", "0a1b2c3d4e5f6");
        ini.setValue("middleware/user_id", "desk");
        ini.setValue("middleware/user_password", "0F1CB3B41DDE0E1E94A6");
    }
    // Started without kServiceUsers, so the test brings in the account "desk" through the file
    // alone.
    ServerProcess server({"--config", file});
    // The two passwords differ in their last character only. Connect must succeed in both cases,
    // since the transfer key is the same, and Login alone tells them apart.
    const struct {
        const char* what;
        QByteArray key, password;
        bool loggedIn;
    } cases[] = {
        {"the file's key and password", "0a1b2c3d4e5f6", "0F1CB3B41DDE0E1E94A6", true},
        {"another password", "0a1b2c3d4e5f6", "0F3E533A544A2944381A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TUserConnection connection;
        Configure(connection, server);
        // These setters come after Configure so that the values of the case are the ones in force
        // when Connect and Login run.
        connection.SetTransferKey(c.key);
        connection.SetUserId("desk");
        connection.SetUserPassword(c.password);
        ASSERT_TRUE(connection.Connect());
        EXPECT_EQ(connection.Login(), c.loggedIn);
        connection.Disconnect();
    }
}

// What one statement came to, as the client sees it: the return value and row count of ExecuteSQL,
// the last error, and how often each of the two outcome handlers fired.
struct SqlRun {
    bool ok;
    // Starts at -1, which is no possible count, so a run in which ExecuteSQL set nothing cannot be
    // taken for one that affected 0 rows.
    int rows;
    QByteArray code, text;
    int successes, fails;
};

// Runs one statement through a pool and an accessor made for this call, so handlers and error
// details of an earlier statement cannot leak into the result. It reports failure in the returned
// struct and asserts nothing, which lets callers use it for statements that must be refused.
SqlRun RunSql(TUserConnection& c, const QByteArray& database, const QString& sql) {
    TDBAPool pool;
    TDBAccessor* accessor = pool.BorrowAccessor();
    SqlRun run{false, -1, {}, {}, 0, 0};
    // Both handlers write into the local run, so they must not fire after this function returns.
    // The accessor goes back to the pool before that.
    accessor->OnCommandSuccess = [&](TDBAccessor*) { ++run.successes; };
    accessor->OnCommandFail = [&](TDBAccessor*) { ++run.fails; };
    accessor->SetUserConnection(&c);
    accessor->SetTargetNodeId(c.UserNodeId());
    accessor->SetTargetDatabaseId(database);
    accessor->SetTaskTimeout(5);
    run.ok = accessor->ExecuteSQL(sql, run.rows);
    // Read while the accessor is still borrowed; once it is returned, its state belongs to the
    // pool.
    accessor->GetLastErrorInfo(run.code, run.text);
    pool.ReturnAccessor(accessor);
    return run;
}

// The ip value ends in a space on purpose: the SQLite test reads it back with the space, so a
// layer that trimmed values would be noticed. Other tests depend on the computer name PC01 and on
// tgid not being 'x'.
const QString kInsert = "insert into Table_installation(Computer,installation_time,ip,ver,oss,tgid) "
                        "values('PC01','2014-12-5 09:03:07','192.168.1.5 ','1.201','Linux 6.1','1001')";

// Checks the insert from both ends: the client's row count and handler calls, then the database
// file itself, opened with the SQLite library and not through the server.
TEST(DbAccessorE2e, AnInsertLandsInTheSqliteFile) {
    ServerProcess server(kServiceUsers);
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect());
    const SqlRun inserted = RunSql(c, "hlx", kInsert);
    ASSERT_TRUE(inserted.ok) << inserted.text.constData();
    EXPECT_EQ(inserted.rows, 1);
    EXPECT_EQ(inserted.successes, 1);

    sqlite3* db = nullptr;
    // Read-only, so the test can neither create the file nor change it. If the server had not made
    // hlx.db, opening would fail here instead of yielding an empty database.
    ASSERT_EQ(sqlite3_open_v2(QDir(server.DataDir()).filePath("hlx.db").toUtf8(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "select Computer, ip, oss from Table_installation", -1, &query, nullptr);
    // SQLITE_ROW here and SQLITE_DONE after the column checks together prove exactly one row. The
    // column texts must be read in between, as the next step invalidates their pointers.
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "PC01");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)), "192.168.1.5 ");
    EXPECT_EQ(sqlite3_step(query), SQLITE_DONE);
    // The statement has to be finalized first, because sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(query);
    sqlite3_close(db);

    // The database's own words stay in the node's log; the client learns the code.
    const SqlRun failed = RunSql(c, "hlx", "insert into NoSuchTable values(1)");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.fails, 1);
    EXPECT_EQ(failed.code, QByteArray::number(SQLITE_ERROR));
    EXPECT_EQ(failed.text, QByteArray("The database could not run the statement."));
    const SqlRun unknown = RunSql(c, "nodb", "select 1");
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.text.contains("No database nodb")) << unknown.text.constData();
}

// Two failures on the task port, told apart by their codes: nobody answers there at all, or a peer
// takes the task and returns a reply that cannot be used.
TEST(DbAccessorE2e, TransportFailuresHaveTheirCodes) {
    ServerProcess server(kServiceUsers);
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect());
    // Changed after Connect has succeeded, so what fails is the commit of the task and not the
    // opening of the connection.
    c.SetUserNodeTaskPort(1); // nothing listens
    SqlRun run = RunSql(c, "hlx", kInsert);
    EXPECT_EQ(run.code, QByteArray("0210708"));
    EXPECT_EQ(run.text, QByteArray("Communication error on commit task."));
    EXPECT_EQ(run.fails, 1);

    ScriptedPeer empty([](int socket) {
        ScriptedPeer::ReadFrame(socket);
        // The text before the carriage return gives the length of what follows, here 8 bytes. The
        // frame is thus complete, and the client has to reject its content, not its transport.
        ScriptedPeer::Write(socket, "8\r" + QByteArray(8, '\0')); // a parcel without fields
    });
    c.SetUserNodeTaskPort(empty.Port());
    run = RunSql(c, "hlx", kInsert);
    EXPECT_EQ(run.code, QByteArray("0210707"));
    EXPECT_EQ(run.text, QByteArray("The response message is invalid."));
}

TEST(DbAccessorE2e, AnInsertLandsInPostgresql) {
    const QByteArray conninfo = qgetenv("FD_TEST_POSTGRES");
    if (conninfo.isEmpty())
        GTEST_SKIP() << "FD_TEST_POSTGRES names no PostgreSQL server";
    // A database opened to everything, as on a network that is trusted.
    ServerProcess server(kServiceUsers + QStringList{"--database", "pg=postgres:" + QString::fromUtf8(conninfo),
                                                     "--database-allow", "pg=all"});
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect());
    // The result is not checked here: without the table, the delete that follows would fail and
    // stop the test.
    RunSql(c, "pg",
           "create table if not exists Table_installation(Computer text, installation_time text, ip text, "
           "ver text, oss text, tgid text)");
    // The PostgreSQL database outlives a test run, so a row left by an earlier one is removed
    // first. Otherwise the update below could count more than the row inserted now.
    const SqlRun before = RunSql(c, "pg", "delete from Table_installation where Computer = 'PC01'");
    ASSERT_TRUE(before.ok) << before.text.constData();
    const SqlRun inserted = RunSql(c, "pg", kInsert);
    ASSERT_TRUE(inserted.ok) << inserted.text.constData();
    EXPECT_EQ(inserted.rows, 1);
    // Setting a column to itself changes no value but still reports the rows matched, which makes
    // it a way to count rows through an interface that returns just a number.
    const SqlRun counted = RunSql(c, "pg", "update Table_installation set tgid = tgid where Computer = 'PC01'");
    EXPECT_EQ(counted.rows, 1); // the row is really there
    const SqlRun refused = RunSql(c, "pg", "insert into NoSuchTable values(1)");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, QByteArray("42P01")); // the database's own code
}

// The grants of a database by default: what the deployed client sends, an insert of values into
// Table_installation, and nothing else; refused before anything runs, by the engine (SQLite's
// authorizer, PostgreSQL's plan). An operator's "admin" database on the same data, opened to all, sets
// things up and looks afterwards.
struct GrantsCase {
    // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
    // and underscores.
    const char* name;
    // Just the engine's prefix; SetUp appends a file path for SQLite or the connection string from
    // the environment for PostgreSQL.
    QString database; // the "--database" value of "db"
};

// GoogleTest finds this by its parameter type when it prints a case. Without it, failure messages
// would show the raw bytes of the struct.
void PrintTo(const GrantsCase& grants, std::ostream* out) {
    *out << grants.name;
}

class DatabaseGrants : public testing::TestWithParam<GrantsCase> {
protected:
    // Builds the server and brings the tables to a known state. A skip in here also keeps the test
    // body from running, so the body may rely on the connection being open.
    void SetUp() override {
        QString spec = GetParam().database;
        if (spec.startsWith("postgres:")) {
            const QByteArray conninfo = qgetenv("FD_TEST_POSTGRES");
            if (conninfo.isEmpty())
                GTEST_SKIP() << "FD_TEST_POSTGRES names no PostgreSQL server";
            spec += QString::fromUtf8(conninfo);
        } else {
            spec += m_data.filePath("rates.db");
        }
        // One set of data under three names that differ in their grants: "db" keeps the defaults
        // under test, "admin" may do everything, and "reader" may insert into and select from
        // Table_installation.
        m_server = std::make_unique<ServerProcess>(
            kServiceUsers + QStringList{"--database", "db=" + spec, "--database", "admin=" + spec, "--database-allow",
                                        "admin=all", "--database", "reader=" + spec, "--database-allow",
                                        "reader=insert:Table_installation,select:Table_installation"});
        Configure(m_connection, *m_server);
        ASSERT_TRUE(m_connection.Connect());
        // The order matters, since a PostgreSQL database keeps its tables between runs. Leftovers
        // are dropped before Rates is created anew, and Table_installation is emptied before the
        // unique index is made, which duplicate rows would prevent. The "on conflict (Computer)"
        // case needs that index: without it the statement would be invalid in itself.
        for (const char* statement :
             {"drop table if exists Rates", "drop table if exists Evil",
              "create table if not exists Table_installation(Computer text, installation_time "
              "text, ip text, ver text, oss text, tgid text)",
              "delete from Table_installation", "create table Rates(lane text)",
              "create unique index if not exists installed_once on Table_installation(Computer)"})
            ASSERT_TRUE(RunSql(m_connection, "admin", statement).ok) << statement;
    }
    bool Postgres() const { return GetParam().database.startsWith("postgres:"); }
    // The rows of a table, counted through the admin database.
    int Rows(const char* table) {
        // Updates a column to itself without a condition, so the affected rows are all rows: for
        // Rates the statement is "update Rates set lane = lane". The name is compared as a
        // QString, as two const char pointers would compare addresses.
        return RunSql(m_connection, "admin",
                      QString("update %1 set %2 = %2").arg(table, table == QString("Rates") ? "lane" : "tgid"))
            .rows;
    }

    // Members are destroyed in reverse order: first the connection, then the server, then the
    // folder that holds its SQLite file.
    QTemporaryDir m_data;
    std::unique_ptr<ServerProcess> m_server;
    TUserConnection m_connection;
};

// The accepted insert comes first and leaves one row, PC01, which the refused statements then try
// to read, change, replace or delete. The checks at the end look at the data through "admin",
// because an error code alone would not prove that nothing ran.
TEST_P(DatabaseGrants, TakeTheClientsInsertAndRefuseTheRestBeforeItRuns) {
    const SqlRun client = RunSql(m_connection, "db", kInsert);
    ASSERT_TRUE(client.ok) << client.text.constData();
    EXPECT_EQ(client.rows, 1);
    const QString copy = m_data.filePath("copy.db");
    enum TEngines { Both, SqliteOnly, PostgresOnly };
    const struct {
        const char* what;
        QString statement;
        TEngines engines;
    } refused[] = {
        {"another table", "insert into Rates(lane) values('Shanghai-Rotterdam')", Both},
        {"a read", "select * from Table_installation", Both},
        {"a read of nothing", "select 1", Both},
        {"insert ... select", "insert into Table_installation(Computer) select Computer from Table_installation", Both},
        {"a value read from a table", "insert into Table_installation(Computer) values((select lane from Rates))",
         Both},
        {"rows made without end",
         "insert into Table_installation(Computer) select 'x' from (values(1),(2)) a, "
         "(values(1),(2)) b, (values(1),(2)) c",
         Both},
        {"update", "update Table_installation set tgid = 'x'", Both},
        {"an insert that updates",
         "insert into Table_installation(Computer) values('PC01') on conflict (Computer) "
         "do update set tgid = 'x'",
         Both},
        {"an insert that replaces a row", "replace into Table_installation(Computer, tgid) values('PC01', 'x')", Both},
        {"delete", "delete from Table_installation", Both},
        {"a table made", "create table Evil(x text)", Both},
        {"a table made from a query", "create table Evil as select * from Table_installation", Both},
        {"a table dropped", "drop table Rates", Both},
        {"several statements", kInsert + "; delete from Table_installation", Both},
        {"a recursion",
         "with recursive n(i) as (select 1 union all select i + 1 from n) "
         "insert into Table_installation(Computer) select i from n limit 3",
         Both},
        {"a transaction", "begin", Both},
        {"vacuum", "vacuum", Both},
        {"vacuum into a file", "vacuum into '" + copy + "'", SqliteOnly},
        {"an attached file", "attach '" + copy + "' as other", SqliteOnly},
        {"a pragma", "pragma writable_schema = 1", SqliteOnly},
        {"a function", "insert into Table_installation(Computer) values(upper('a'))", SqliteOnly},
        {"a function with a lasting effect",
         "insert into Table_installation(Computer) values(set_config('statement_timeout', '0', false))", PostgresOnly},
        {"what was inserted, read back", kInsert + " returning *", SqliteOnly},
    };
    for (const auto& c : refused) {
        // Skips the cases of the other engine: on PostgreSQL those marked SqliteOnly, on SQLite
        // those marked PostgresOnly. Both matches neither and is run on each.
        if (c.engines == (Postgres() ? SqliteOnly : PostgresOnly))
            continue;
        SCOPED_TRACE(c.what);
        const SqlRun run = RunSql(m_connection, "db", c.statement);
        EXPECT_FALSE(run.ok);
        // The exact code and text matter as much as the failure: a statement that got as far as an
        // ordinary engine error, such as a missing table, would not pass as refused.
        EXPECT_EQ(run.code, QByteArray("9010702"));
        EXPECT_EQ(run.text, QByteArray("This kind of statement is not accepted here."));
    }
    // A database that grants reads of the table: no query makes a table of what it read.
    EXPECT_TRUE(RunSql(m_connection, "reader", "select Computer from Table_installation").ok);
    // This form makes a table in PostgreSQL and is a syntax error in SQLite, so only the failure
    // is checked and not the code.
    EXPECT_FALSE(RunSql(m_connection, "reader", "select * into Evil from Table_installation").ok);

    EXPECT_EQ(Rows("Table_installation"), 1) << "nothing was added, changed or taken away";
    EXPECT_EQ(Rows("Rates"), 0);
    EXPECT_FALSE(RunSql(m_connection, "admin", "insert into Evil(x) values('x')").ok) << "no table was made";
    EXPECT_FALSE(QFile::exists(copy));
    // Counting rows would miss one altered in place. The refused updates write tgid 'x' while the
    // client's row has '1001', so a match here would mean that one of them ran.
    const SqlRun kept = RunSql(m_connection, "admin", "update Table_installation set tgid = tgid where tgid = 'x'");
    EXPECT_EQ(kept.rows, 0) << "no row was changed by a refused statement";
}

// Runs the test body once per engine. The last argument names the instances by their engine
// instead of by index.
INSTANTIATE_TEST_SUITE_P(Engines, DatabaseGrants,
                         testing::Values(GrantsCase{"SQLite", "sqlite:"}, GrantsCase{"PostgreSQL", "postgres:"}),
                         [](const testing::TestParamInfo<GrantsCase>& info) { return info.param.name; });

// An operator widens a database's grants on purpose, per table and kind, and may show the clients the
// database's own error texts.
TEST(DatabaseGrantsWidened, PerTableAndKindAndWithDetailedErrors) {
    QTemporaryDir dir;
    const QString ini = dir.filePath("server.ini");
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The bare word "functions" is a grant next to the kind:table pairs. The insert with upper()
    // further down needs all three: the insert, the select it reads from, and the function call.
    file.write("[databases]\nhlx.allow = insert:Table_installation, select:Table_installation, functions\n"
               "hlx.detailed_errors = yes\n");
    // Closing flushes the buffered text, so the server started next reads the whole file.
    file.close();
    ServerProcess server(kServiceUsers + QStringList{"--config", ini});
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect());
    EXPECT_TRUE(RunSql(c, "hlx", kInsert).ok);
    EXPECT_TRUE(
        RunSql(c, "hlx", "insert into Table_installation(Computer) select upper(Computer) from Table_installation").ok);
    const SqlRun update = RunSql(c, "hlx", "update Table_installation set tgid = 'x'");
    // The code is that of a refusal under the default grants; with detailed errors on, the text
    // names the kind and the table in place of the general sentence.
    EXPECT_EQ(update.code, QByteArray("9010702"));
    EXPECT_EQ(update.text, QByteArray("Not granted here: update on Table_installation"));
    const SqlRun failed = RunSql(c, "hlx", "insert into NoSuchTable values(1)");
    EXPECT_TRUE(failed.text.contains("no such table")) << failed.text.constData();
}

// The parameter is the compression mode the server is started with.
class RemoteIniE2e : public testing::TestWithParam<const char*> {};

TEST_P(RemoteIniE2e, ReadsTheServersValueAndLeavesTheCallersOnFailure) {
    ServerProcess server(kServiceUsers + QStringList{"--compress-mode", GetParam()});
    QDir(server.DataDir()).mkpath("upgradefiles");
    QFile file(QDir(server.DataDir()).filePath("upgradefiles/kvrupgrade.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The same key stands in an earlier section with the value 9, and the wanted one differs from
    // the request in case and has spaces around it. Reading "1.3" thus shows that sections are
    // kept apart, case is ignored and blanks are trimmed.
    file.write("[other]\nvernumber=9\n[Ver]\n VerNumber = 1.3 \n");
    file.close();
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect());
    // Makes sure the mode of this instance is the one in force, or both instances could pass while
    // exercising the same form.
    EXPECT_EQ(c.CompressMode(), QByteArray(GetParam()));
    TRemoteIniFile ini;
    ini.SetUserConn(&c);
    ini.SetTargetNodeId("china");
    ini.IniFilename = "upgradefiles\\kvrupgrade.ini";
    QString value = "unchanged";
    ASSERT_TRUE(ini.ReadString("ver", "vernumber", "0", value));
    EXPECT_EQ(value, "1.3");
    ASSERT_TRUE(ini.ReadString("ver", "missing", "0", value));
    EXPECT_EQ(value, "0"); // the server applies the default

    // Only the files offered to clients, and small ones: the rest of the data folder is the node's own.
    const QString data = server.DataDir();
    // Holds the very section and key the loop below asks for, so if the file were served by any
    // path, the call would succeed and the value would change.
    QFile settings(data + "/server.ini");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[ver]\nvernumber=secret\n[users]\nadmin=secret\n");
    settings.close();
    ASSERT_TRUE(QFile::link(data + "/server.ini", data + "/upgradefiles/settings.ini"));
    ASSERT_TRUE(QDir(data).mkpath("upgradefiles/folder.ini"));
    QFile big(data + "/upgradefiles/big.ini");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // The requested value comes first and the rest is comment, 65,556 bytes in all. The content is
    // valid, so the refusal has to come from the size.
    big.write("[ver]\nvernumber=1.3\n" + QByteArray(64 * 1024, ';'));
    big.close();
    for (const char* refused : {"..\\..\\etc\\passwd", "/etc/passwd", "C:\\Windows\\win.ini", "a\\..\\..\\x.ini",
                                "server.ini", "upgradefiles\\..\\server.ini", "upgradefiles\\settings.ini",
                                "upgradefiles\\folder.ini", "upgradefiles\\big.ini"}) {
        value = "unchanged";
        ini.IniFilename = refused;
        EXPECT_FALSE(ini.ReadString("ver", "vernumber", "0", value)) << refused;
        EXPECT_EQ(value, "unchanged") << refused;
    }
    // A missing file under the offered folder differs from a refused one: the call succeeds and
    // the default is returned.
    ini.IniFilename = "upgradefiles\\missing.ini";
    ASSERT_TRUE(ini.ReadString("ver", "vernumber", "0", value));
    EXPECT_EQ(value, "0") << "a file that is not there reads as empty";
    ini.IniFilename = "upgradefiles\\kvrupgrade.ini";
    TMwParcel out, in;
    in.PutInteger("FunctionId", 7);
    EXPECT_FALSE(ini.CallPlugin("NoSuchPlugin", "", out, in));
    ini.SetTargetNodeId("");
    EXPECT_FALSE(ini.ReadString("ver", "vernumber", "0", value));
}

INSTANTIATE_TEST_SUITE_P(BothForms, RemoteIniE2e, testing::Values("GZIP", "LZO"));

TEST(ServicesCliE2e, SqlAndIniReadFromTheCommandLine) {
    ServerProcess server(kServiceUsers);
    QDir(server.DataDir()).mkpath("upgradefiles");
    QFile file(QDir(server.DataDir()).filePath("upgradefiles/kvrupgrade.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[ver]\nvernumber=1.3\n");
    file.close();
    const QStringList settings = server.CliSettings() + QStringList{"--user", "admin", "--password", "secret"};
    // Puts the connection settings after the arguments of the command and returns the exit code
    // with the trimmed standard output, where results and errors both appear.
    auto run = [&](const QStringList& args) {
        QProcess cli;
        cli.start(FD_CLI_PATH, args + settings);
        cli.waitForFinished(30000);
        return std::make_pair(cli.exitCode(), cli.readAllStandardOutput().trimmed());
    };
    EXPECT_EQ(run({"sql", "--target-node", "china", "--db", "hlx", kInsert}),
              std::make_pair(0, QByteArray(R"({"rowsAffected":1})")));
    const auto failed = run({"sql", "--target-node", "china", "--db", "hlx", "drop table NoSuchTable"});
    EXPECT_EQ(failed.first, 1);
    EXPECT_TRUE(failed.second.startsWith(R"({"error":{"code":)")) << failed.second.constData();
    EXPECT_EQ(run({"ini-read", "--target-node", "china", "--file", "upgradefiles\\kvrupgrade.ini", "--section", "ver",
                   "--key", "vernumber", "--default", "0"}),
              std::make_pair(0, QByteArray("1.3")));
    EXPECT_EQ(
        run({"ini-read", "--target-node", "china", "--file", "..\\secret.ini", "--section", "s", "--key", "k"}).first,
        1);
}

TEST(ServicesCliE2e, DownloadFetchesAFileInBlocksAndResumes) {
    ServerProcess server(kServiceUsers);
    QByteArray content(100'000, Qt::Uninitialized);
    // The array starts uninitialized, so the loop has to set every byte. The values are
    // reproducible: i = 0, 1, 2 and 3 give 0, 16, 32 and 49, cut to eight bits for larger i.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 131) >> 3);
    QDir(server.DataDir()).mkpath("upgradefiles");
    QFile published(server.DataDir() + "/upgradefiles/module.bin");
    ASSERT_TRUE(published.open(QIODevice::WriteOnly));
    published.write(content);
    published.close();
    QTemporaryDir local;
    const QString target = local.filePath("module.bin");
    const QStringList settings = server.CliSettings() + QStringList{"--user", "admin"};
    auto run = [&](const QStringList& args) {
        QProcess cli;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("FD_PASSWORD", "secret"); // not on the command line, which draws a warning
        cli.setProcessEnvironment(environment);
        cli.start(FD_CLI_PATH, QStringList{"download", "--target-node", "china"} + args + settings);
        cli.waitForFinished(30000);
        return std::make_tuple(cli.exitCode(), cli.readAllStandardOutput().trimmed(), cli.readAllStandardError());
    };
    const auto [code, out, err] = run({"upgradefiles\\module.bin", target, "--block-size", "8192", "--compress"});
    EXPECT_EQ(code, 0) << out.constData() << err.constData();
    // 100,000 bytes in blocks of 8192 make 12 full blocks (98,304 bytes) and a last one of 1,696,
    // so 13. The comparison stops before the seconds, which vary.
    EXPECT_TRUE(out.startsWith(R"({"bytes":100000,"blocks":13,"seconds":)")) << out.constData();
    EXPECT_TRUE(err.isEmpty()) << "no progress bar unless standard error is a terminal: " << err.constData();
    QFile saved(target);
    // ReadWrite keeps the content on opening, where WriteOnly alone would truncate the file. The
    // same handle first verifies the download and then spoils its tail.
    ASSERT_TRUE(saved.open(QIODevice::ReadWrite));
    EXPECT_TRUE(saved.readAll() == content);
    // Blocks from 7 on are lost; the second run fetches only those.
    saved.seek(7 * 8192);
    // Overwrites the 42,656 bytes from offset 57,344 to the end, so the file keeps its full length
    // and just its content shows which blocks were fetched again.
    saved.write(QByteArray(content.size() - 7 * 8192, 'x'));
    saved.close();
    EXPECT_EQ(std::get<0>(run({"upgradefiles\\module.bin", target, "--first-block", "7"})), 0);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll() == content);

    const auto [refused, error, ignored] = run({"..\\secret.bin", local.filePath("x")});
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(error, QByteArray(R"({"error":{"code":"0250203","text":"Get remote file size failed."}})"));
}

// A file that does not fit in the free space of its folder is refused before anything is written there.
TEST(ServicesCliE2e, ADownloadThatDoesNotFitIsRefusedBeforeAnythingIsWritten) {
    ServerProcess server(kServiceUsers);
    QDir(server.DataDir()).mkpath("upgradefiles");
    QFile published(server.DataDir() + "/upgradefiles/module.bin");
    ASSERT_TRUE(published.open(QIODevice::WriteOnly));
    // 2 << 20 is 2,097,152 bytes, twice the size of the file system the download is sent to.
    published.write(QByteArray(2 << 20, 'm'));
    published.close();
    // The folder is a file system of 1 MiB, in a mount namespace of the command's own.
    QTemporaryDir local;
    // With sh -c, the first argument after the script becomes $0, here the folder, and "$@" is the
    // command to run. The exit code is saved before ls replaces it. The listing has to be made in
    // the script, because the mount cannot be seen from outside its namespace.
    const char* script = "mount -t tmpfs -o size=1m none \"$0\" || exit 99; \"$@\"; code=$?; ls -A \"$0\"; exit $code";
    QProcess cli;
    // Mapping the caller to root inside a new user namespace is what permits the mount without
    // being the superuser. Where the system forbids this, the test is skipped.
    cli.start("unshare", QStringList{"--user", "--map-root-user", "--mount", "sh", "-c", script, local.path(),
                                     FD_CLI_PATH, "download", "--target-node", "china", "upgradefiles\\module.bin",
                                     local.filePath("module.bin"), "--user", "admin", "--password", "secret"} +
                             server.CliSettings());
    ASSERT_TRUE(cli.waitForFinished(30000));
    if (cli.exitCode() == 99 || cli.readAllStandardError().contains("unshare failed"))
        GTEST_SKIP() << "no mount namespace of its own can be had here";
    EXPECT_EQ(cli.exitCode(), 1);
    // The error, and nothing after it: the folder stayed empty.
    const QByteArray out = cli.readAllStandardOutput().trimmed();
    EXPECT_TRUE(
        out.startsWith(R"({"error":{"code":"0250210","text":"Not enough free space for the file: 2097152 bytes )"
                       R"(needed, )"))
        << out.constData();
    // The amount of free space is left out of both comparisons, as it can vary. Ending in the
    // error's closing braces also proves the folder empty, since ls would have printed a file's
    // name after them.
    EXPECT_TRUE(out.endsWith(R"( free."}})")) << out.constData();
}

} // namespace
