// freightdesk-server as an operator runs it, a real process on loopback:
// slow tasks run beside the sessions, a full pool answers busy, kept
// messages outlive a restart, SIGTERM ends it cleanly, each guard refuses
// what it should while ordinary clients keep being served, and a session's
// connection is probed so that a client that vanished is noticed.
#include "MwDefaults.h"
#include "MwFish.h"
#include "MwProtocol.h"
#include "MwRequests.h"
#include "PasswordHash.h"
#include "ScriptedClient.h"
#include "ServerProcess.h"
#include "WaitFor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QStringList kAccounts{"--user", "admin:secret", "--user", "bob:pw"};

QJsonObject Stats(const ServerProcess& server) {
    return QJsonDocument::fromJson(server.Control({"stats"})).object();
}

int Refusals(const ServerProcess& server, const char* kind) {
    return Stats(server)["refusals"].toObject()[kind].toInt();
}

// Holds the write lock of an SQLite file until released: statements on it wait meanwhile.
class SqliteWriteLock {
public:
    explicit SqliteWriteLock(const QString& path) {
        sqlite3_open(path.toUtf8().constData(), &m_db);
        m_held = sqlite3_exec(m_db, "begin exclusive", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~SqliteWriteLock() {
        Release();
        sqlite3_close(m_db);
    }
    bool Held() const { return m_held; }
    void Release() {
        if (std::exchange(m_held, false))
            sqlite3_exec(m_db, "rollback", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};

void InsertRow(TMwParcel& request) {
    PutStatement(request, "insert into Table_installation(Computer) values ('slow')");
}

// A settings file with these lines in section [limits] and the server's others in [server].
QString WriteConfig(const QTemporaryDir& dir, const QStringList& limits, const QStringList& server = {}) {
    const QString path = dir.filePath("server.ini");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(("[server]\n" + server.join('\n') + "\n[limits]\n" + limits.join('\n') + "\n").toUtf8());
    return path;
}

// The system's timers of the established IPv4 connections on a local port: "tr:when" of /proc/net/tcp,
// the kind of timer (2: keepalive) and the seconds until it fires.
struct TcpTimer {
    int Kind = 0;
    double Seconds = 0;
};
std::vector<TcpTimer> EstablishedTimers(int localPort) {
    QFile table("/proc/net/tcp");
    std::vector<TcpTimer> timers;
    if (!table.open(QIODevice::ReadOnly))
        return timers;
    const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 6 || fields[3] != "01" || fields[1].split(':').value(1).toInt(nullptr, 16) != localPort)
            continue;
        const QList<QByteArray> timer = fields[5].split(':');
        timers.push_back({timer.value(0).toInt(nullptr, 16), timer.value(1).toLongLong(nullptr, 16) / ticksPerSecond});
    }
    return timers;
}

} // namespace

// Every flag a serving node takes is in its --help.
TEST(ServerCommandLine, HelpListsEveryFlagOfANode) {
    QProcess help;
    help.start(FD_SERVER_PATH, {"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    const QString text = QString::fromUtf8(help.readAllStandardOutput());
    for (const char* flag : {"--config",
                             "--listen",
                             "--advertise",
                             "--addr-port",
                             "--msg-port",
                             "--task-port",
                             "--node",
                             "--key",
                             "--user",
                             "--exclusive-user",
                             "--peer",
                             "--compress-mode",
                             "--data",
                             "--quiet",
                             "--send-connection-verify",
                             "--database",
                             "--database-allow",
                             "--plugin-password",
                             "--task-workers",
                             "--state-database",
                             "--cluster",
                             "--cluster-id"})
        EXPECT_TRUE(text.contains(QRegularExpression(QString("[\\[ ]%1[ \\]]").arg(flag)))) << flag;
}

TEST(ServerTasksOffTheLoop, AStatementThatWaitsDelaysNoOtherSessionsHeartbeat) {
    ServerProcess server(kAccounts);
    ScriptedClient session(server.MessagePort());
    ASSERT_NE(session.LogIn("admin", "secret"), 0);
    SqliteWriteLock lock(server.DataDir() + "/hlx.db");
    ASSERT_TRUE(lock.Held());

    ScriptedClient task(server.TaskPort());
    task.SendTask(MwTask::ExecuteSql, "admin", "secret", InsertRow);
    // The statement waits for the lock; the heartbeats are answered meanwhile, before it ends.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(session.Heartbeat(3000)) << i;
    EXPECT_EQ(task.Receive(100), nullptr) << "the statement ended while the lock was held";
    lock.Release();
    const auto answer = task.Receive(10000);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->GetBoolean(MwField::ProcessResult)) << answer->GetCipherString(MwField::ErrorText).data();
}

TEST(ServerTasksOffTheLoop, AFullPoolAnswersBusyAtOnce) {
    QTemporaryDir dir;
    ServerProcess server(kAccounts + QStringList{"--config", WriteConfig(dir, {}, {"task_workers=1", "task_queue=0"})});
    SqliteWriteLock lock(server.DataDir() + "/hlx.db");
    ScriptedClient running(server.TaskPort());
    running.SendTask(MwTask::ExecuteSql, "admin", "secret", InsertRow);
    ASSERT_EQ(running.Receive(300), nullptr) << "the only worker is held";

    ScriptedClient refused(server.TaskPort());
    refused.SendTask(MwTask::Echo, "admin", "secret");
    const auto busy = refused.Receive(3000);
    ASSERT_NE(busy, nullptr) << "answered at once, not queued";
    EXPECT_FALSE(busy->GetBoolean(MwField::ProcessResult));
    EXPECT_EQ(busy->GetCipherString(MwField::ErrorCode), "9000004");
    EXPECT_EQ(Refusals(server, "task_busy"), 1);

    lock.Release();
    ASSERT_NE(running.Receive(10000), nullptr);
    // The worker is free once its job has ended, a moment after its answer went out.
    EXPECT_TRUE(WaitFor([&] { return Stats(server)["pool"].toObject()["running"].toInt() == 0; }, 5000));
    refused.SendTask(MwTask::Echo, "admin", "secret");
    const auto again = refused.Receive(5000);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->GetBoolean(MwField::ProcessResult)) << "served once the worker is free";
    EXPECT_GE(Stats(server)["tasksRun"].toInt(), 2);
}

TEST(ServerState, KeptMessagesSurviveARestartAndAreReportedOnce) {
    QTemporaryDir data;
    const QStringList args = kAccounts + QStringList{"--data", data.path()};
    auto backupIds = [](const ServerProcess& server) {
        ScriptedClient task(server.TaskPort());
        task.SendTask(MwTask::BackupMessages, "bob", "pw");
        const auto answer = task.Receive(5000);
        EXPECT_NE(answer, nullptr);
        EXPECT_TRUE(answer && answer->GetBoolean(MwField::ProcessResult));
        const QByteArray list = answer ? answer->GetCipherString(MwField::MessageIdList) : QByteArray();
        return list.isEmpty() ? QList<QByteArray>() : list.split('\n');
    };
    {
        ServerProcess first(args);
        ScriptedClient admin(first.MessagePort());
        ASSERT_NE(admin.LogIn("admin", "secret"), 0);
        // bob is away when the news goes out.
        first.Control({"push-news", "--title", "T", "--title-url", "U", "--text", "X", "--text-url", "V"});
        ASSERT_NE(admin.ReceiveResponse(MwResponse::AllConnections), nullptr);
        EXPECT_EQ(first.Terminate(), 0);
    }
    ServerProcess second(args);
    EXPECT_EQ(backupIds(second).size(), 1);
    EXPECT_TRUE(backupIds(second).isEmpty()) << "reported once";
}

TEST(ServerShutdown, SigtermLetsTheRunningTaskAnswerTellsTheSessionsAndExitsZero) {
    ServerProcess server(kAccounts);
    ScriptedClient session(server.MessagePort());
    ASSERT_NE(session.LogIn("admin", "secret"), 0);
    SqliteWriteLock lock(server.DataDir() + "/hlx.db");
    ScriptedClient task(server.TaskPort());
    task.SendTask(MwTask::ExecuteSql, "admin", "secret", InsertRow);
    ASSERT_EQ(task.Receive(300), nullptr);

    server.SendTerminate();
    // No new connection is taken once the node stops.
    for (int i = 0; i < 50 && ScriptedClient(server.MessagePort()).Connected(); ++i)
        QThread::msleep(20);
    EXPECT_FALSE(ScriptedClient(server.MessagePort()).Connected());
    lock.Release();
    const auto answer = task.Receive(10000);
    ASSERT_NE(answer, nullptr) << "the running task was answered";
    EXPECT_TRUE(answer->GetBoolean(MwField::ProcessResult));
    const auto goodbye = session.ReceiveResponse(MwResponse::NodeOffline, 10000);
    ASSERT_NE(goodbye, nullptr);
    EXPECT_EQ(goodbye->GetCipherString(MwField::OfflineNodeId), "china");
    EXPECT_TRUE(session.WaitClosed(5000));
    EXPECT_EQ(server.WaitForExit(15000), 0);
}

TEST(ServerShutdown, ATaskThatOutlivesTheShutdownTimeDoesNotHoldTheNode) {
    QTemporaryDir dir;
    ServerProcess server(kAccounts + QStringList{"--config", WriteConfig(dir, {}, {"shutdown_seconds=1"})});
    SqliteWriteLock lock(server.DataDir() + "/hlx.db");
    ScriptedClient task(server.TaskPort());
    task.SendTask(MwTask::ExecuteSql, "admin", "secret", InsertRow);
    ASSERT_EQ(task.Receive(300), nullptr);
    server.SendTerminate();
    // The statement waits up to five seconds for the lock; the node ends before, with code 0.
    EXPECT_EQ(server.WaitForExit(4000), 0);
}

// A session that reads nothing is closed once its unread pushes pass the bound, in the middle of a
// push to all; the others keep getting theirs.
TEST(ServerGuardsOnOutput, ASessionThatDoesNotReadIsClosedAndTheOthersServed) {
    QTemporaryDir dir;
    ServerProcess server(kAccounts +
                         QStringList{"--config", WriteConfig(dir, {"output_bytes_per_connection=33554432"})});
    ScriptedClient reader(server.MessagePort()), deaf(server.MessagePort(), "127.0.0.2"), second(server.MessagePort());
    ASSERT_NE(reader.LogIn("admin", "secret"), 0);
    ASSERT_NE(deaf.LogIn("bob", "pw"), 0);
    ASSERT_NE(second.LogIn("admin", "secret"), 0);
    // News of 1 MiB each (too long for a command line: the fields come from a file).
    QFile fields(dir.filePath("news.json"));
    ASSERT_TRUE(fields.open(QIODevice::WriteOnly));
    fields.write(R"({"fields":[{"name":"nr","type":34,"attr":1,"value":")" + QByteArray(1 << 20, 'w') + R"("}]})");
    fields.close();
    int pushes = 0;
    while (pushes < 80) {
        const QByteArray answer = server.Control({"push", "--response-id", "22", "--fields-json", fields.fileName()});
        ++pushes;
        for (ScriptedClient* client : {&reader, &second})
            ASSERT_NE(client->ReceiveResponse(MwResponse::AllConnections, 10000), nullptr) << pushes;
        if (Refusals(server, "slow_reader") > 0) {
            EXPECT_TRUE(answer.contains(R"("delivered":2)")) << "the push past the bound was not delivered to it";
            break;
        }
        ASSERT_TRUE(answer.contains(R"("delivered":3)")) << pushes;
    }
    EXPECT_EQ(Refusals(server, "slow_reader"), 1);
    EXPECT_GE(pushes, 16) << "closed only past the bound: 32 MiB of pushes of at least 1 MiB";
    EXPECT_TRUE(deaf.WaitClosed(10000));
    EXPECT_TRUE(reader.Heartbeat());
    EXPECT_TRUE(second.Heartbeat());
    EXPECT_EQ(Stats(server)["loggedIn"].toInt(), 2);
}

// A task that runs longer than a connection may stay idle keeps its connection, and is answered.
TEST(ServerGuardsOnTime, AConnectionWaitingForItsAnswerIsNotIdle) {
    QTemporaryDir dir;
    ServerProcess server(kAccounts + QStringList{"--config", WriteConfig(dir, {"idle_seconds=1"})});
    SqliteWriteLock lock(server.DataDir() + "/hlx.db");
    ScriptedClient task(server.TaskPort());
    task.SendTask(MwTask::ExecuteSql, "admin", "secret", InsertRow);
    // A second request on the same connection waits for the first to be answered.
    task.SendTask(MwTask::Echo, "admin", "secret");
    ASSERT_EQ(task.Receive(2500), nullptr) << "nothing is answered while the statement waits";
    EXPECT_TRUE(task.Connected()) << "closed as idle while its task ran";
    lock.Release();
    const auto first = task.Receive(10000);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->FieldExists(MwField::Echo)) << "answers come in the order of the requests";
    const auto second = task.Receive(5000);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->FieldExists(MwField::Echo));
    EXPECT_TRUE(task.WaitClosed(5000)) << "idle once answered";
}

// Pushes to all go to every connected client, logged in or not (the desktop client does not log in on
// its first connection), and each one reached is counted.
TEST(ServerPushes, ReachEverySessionLoggedInOrNot) {
    ServerProcess server(kAccounts);
    ScriptedClient user(server.MessagePort()), justConnected(server.MessagePort(), "127.0.0.2");
    ASSERT_NE(user.LogIn("admin", "secret"), 0);
    ASSERT_NE(justConnected.ReceiveResponse(MwResponse::Welcome), nullptr);
    EXPECT_TRUE(server.Control({"push-news", "--title", "T", "--title-url", "U", "--text", "X", "--text-url", "V"})
                    .contains(R"("delivered":2)"));
    EXPECT_NE(user.ReceiveResponse(MwResponse::AllConnections), nullptr);
    EXPECT_NE(justConnected.ReceiveResponse(MwResponse::AllConnections), nullptr);
}

// Logins sent at once from one address are no faster than one after the other, and credentials on a
// task from an address that failed too often are refused; other addresses go on as before.
TEST(ServerLogins, GuessesFromOneAddressWaitTheirTurn) {
    QTemporaryDir dir;
    ServerProcess server(kAccounts + QStringList{"--config", WriteConfig(dir, {"free_login_failures=1"})});
    ScriptedClient first(server.MessagePort(), "127.0.0.2");
    EXPECT_EQ(first.LogIn("admin", "guess"), 0);
    // The next guess waits; one more on the same connection meanwhile is turned away at once.
    ScriptedClient pipelined(server.MessagePort(), "127.0.0.2");
    ASSERT_NE(pipelined.ReceiveResponse(MwResponse::Welcome), nullptr);
    TMwParcel login;
    login.SetCipherKey(QByteArray(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())));
    PutLoginRequest(login, "admin", "guess", "china");
    pipelined.SendParcel(login);
    pipelined.SendParcel(login);
    const auto turnedAway = pipelined.ReceiveResponse(MwResponse::Login, 200);
    ASSERT_NE(turnedAway, nullptr) << "the second login is answered before the first";
    EXPECT_EQ(turnedAway->GetCipherString(MwField::FailReason), "A login is already under way.");
    ASSERT_NE(pipelined.ReceiveResponse(MwResponse::Login, 15000), nullptr);

    ScriptedClient task(server.TaskPort(), "127.0.0.2");
    task.SendTask(MwTask::Echo, "admin", "secret");
    const auto refused = task.Receive();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->GetCipherString(MwField::ErrorText),
              "Too many failed logins from this address; try again later.");
    ScriptedClient elsewhere(server.TaskPort());
    elsewhere.SendTask(MwTask::Echo, "admin", "secret");
    const auto served = elsewhere.Receive();
    ASSERT_NE(served, nullptr);
    EXPECT_TRUE(served->GetBoolean(MwField::ProcessResult));
}

// Each guard closes the connection that breaks it, counts the refusal, and goes on serving the
// session that was there before and a client that comes after.
struct GuardCase {
    const char* name;
    QStringList limits;
    const char* refusal;
    std::function<void(const ServerProcess& server)> offend; // from 127.0.0.2
};

void PrintTo(const GuardCase& guard, std::ostream* out) {
    *out << guard.name;
}

class ServerGuards : public testing::TestWithParam<GuardCase> {};

TEST_P(ServerGuards, RefuseTheOffenderAndServeTheOthers) {
    const GuardCase& guard = GetParam();
    QTemporaryDir dir;
    ServerProcess server(kAccounts + QStringList{"--config", WriteConfig(dir, guard.limits)});
    ScriptedClient before(server.MessagePort());
    ASSERT_NE(before.LogIn("admin", "secret"), 0);

    guard.offend(server);
    EXPECT_GE(Refusals(server, guard.refusal), 1)
        << Stats(server)["refusals"].toObject().keys().join(',').toStdString();

    EXPECT_TRUE(before.Heartbeat());
    ScriptedClient after(server.MessagePort());
    EXPECT_NE(after.LogIn("admin", "secret"), 0);
    EXPECT_TRUE(after.Heartbeat());
    ScriptedClient task(server.TaskPort());
    task.SendTask(MwTask::Echo, "admin", "secret");
    const auto echo = task.Receive();
    ASSERT_NE(echo, nullptr);
    EXPECT_TRUE(echo->GetBoolean(MwField::ProcessResult));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerGuards,
    testing::Values(
        GuardCase{"FrameBudget",
                  {"pending_frame_bytes=33554432"},
                  "frame_budget",
                  [](const ServerProcess& server) {
                      // Two unfinished frames of 20 MiB do not fit a budget of 32 MiB: one goes.
                      ScriptedClient first(server.TaskPort(), "127.0.0.2"), second(server.TaskPort(), "127.0.0.2");
                      const QByteArray part = "33554432\r" + QByteArray(20 << 20, 'x');
                      first.Send(part);
                      second.Send(part);
                      EXPECT_TRUE(second.WaitClosed(10000) || first.WaitClosed(10000));
                  }},
        GuardCase{"SlowSender",
                  {"min_frame_bytes_per_second=100000", "frame_rate_seconds=1"},
                  "slow_sender",
                  [](const ServerProcess& server) {
                      ScriptedClient slow(server.TaskPort(), "127.0.0.2");
                      slow.Send("1000\r0123456789");
                      EXPECT_TRUE(slow.WaitClosed(5000));
                  }},
        GuardCase{"Silent",
                  {"first_frame_seconds=1"},
                  "first_frame_timeout",
                  [](const ServerProcess& server) {
                      ScriptedClient silentTask(server.TaskPort(), "127.0.0.2");
                      ScriptedClient silentSession(server.MessagePort(), "127.0.0.2");
                      EXPECT_TRUE(silentTask.WaitClosed(5000));
                      EXPECT_TRUE(silentSession.WaitClosed(5000));
                  }},
        GuardCase{"Idle",
                  {"idle_seconds=1"},
                  "idle_timeout",
                  [](const ServerProcess& server) {
                      ScriptedClient idle(server.TaskPort(), "127.0.0.2");
                      idle.SendTask(MwTask::Echo, "admin", "secret");
                      EXPECT_NE(idle.Receive(), nullptr);
                      EXPECT_TRUE(idle.WaitClosed(5000));
                  }},
        // Three from each address: the session before, the one after and a task connection.
        GuardCase{"ConnectionsPerAddress",
                  {"connections_per_address=3"},
                  "address_limit",
                  [](const ServerProcess& server) {
                      ScriptedClient one(server.TaskPort(), "127.0.0.2"), two(server.TaskPort(), "127.0.0.2");
                      ScriptedClient three(server.TaskPort(), "127.0.0.2"), four(server.TaskPort(), "127.0.0.2");
                      EXPECT_TRUE(four.WaitClosed(5000));
                      one.SendTask(MwTask::Echo, "admin", "secret");
                      EXPECT_NE(one.Receive(), nullptr) << "the first ones are served";
                  }},
        GuardCase{"Unauthenticated",
                  {"unauthenticated_connections=2"},
                  "unauthenticated_limit",
                  [](const ServerProcess& server) {
                      ScriptedClient one(server.TaskPort(), "127.0.0.2"), two(server.TaskPort(), "127.0.0.3");
                      ScriptedClient three(server.TaskPort(), "127.0.0.4");
                      EXPECT_TRUE(three.WaitClosed(5000));
                  }},
        GuardCase{"UnauthenticatedPerAddress",
                  {"unauthenticated_per_address=2"},
                  "unauthenticated_limit",
                  [](const ServerProcess& server) {
                      ScriptedClient one(server.TaskPort(), "127.0.0.2"), two(server.TaskPort(), "127.0.0.2");
                      ScriptedClient three(server.TaskPort(), "127.0.0.2");
                      ScriptedClient elsewhere(server.TaskPort(), "127.0.0.3");
                      EXPECT_TRUE(three.WaitClosed(5000));
                      EXPECT_FALSE(elsewhere.WaitClosed(500)) << "another address has room";
                  }},
        // A well-formed request whose credentials fail authenticates nothing: the connection
        // is closed at the time for the first request that does.
        GuardCase{"NeverAuthenticated",
                  {"first_frame_seconds=1"},
                  "first_frame_timeout",
                  [](const ServerProcess& server) {
                      ScriptedClient guessing(server.TaskPort(), "127.0.0.2");
                      guessing.SendTask(MwTask::Echo, "admin", "guess");
                      const auto answer = guessing.Receive();
                      ASSERT_NE(answer, nullptr);
                      EXPECT_FALSE(answer->GetBoolean(MwField::ProcessResult));
                      EXPECT_TRUE(guessing.WaitClosed(5000));
                  }},
        GuardCase{"MalformedFrame",
                  {},
                  "malformed_frame",
                  [](const ServerProcess& server) {
                      ScriptedClient garbage(server.TaskPort(), "127.0.0.2");
                      garbage.Send("123456789012345678901234\r");
                      EXPECT_TRUE(garbage.WaitClosed(5000));
                  }},
        GuardCase{"FailedLogins",
                  {"free_login_failures=1", "login_delay_max_ms=400"},
                  "login_delayed",
                  [](const ServerProcess& server) {
                      // Wrong passwords slow the answers down; the right one still gets in.
                      for (int i = 0; i < 3; ++i) {
                          ScriptedClient guess(server.MessagePort(), "127.0.0.2");
                          EXPECT_EQ(guess.LogIn("admin", "guess" + QByteArray::number(i)), 0);
                      }
                      EXPECT_EQ(Refusals(server, "login_failed"), 3);
                      ScriptedClient owner(server.MessagePort(), "127.0.0.2");
                      EXPECT_NE(owner.LogIn("admin", "secret"), 0) << "slowed down, never locked out";
                  }}),
    [](const testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// An account may keep a hash of its password, which `hash-password` makes; logins and the credentials of
// tasks take the password and nothing else. A password kept plain, or given on the command line (also within
// a database's connection string), is warned of, and never repeated.
TEST(ServerAccounts, AHashedPasswordLogsInAndAWrongOneIsRefused) {
    QProcess hashing;
    hashing.start(FD_SERVER_PATH, {"hash-password"});
    hashing.write("s3cret pass\n");
    hashing.closeWriteChannel();
    ASSERT_TRUE(hashing.waitForFinished(10000));
    ASSERT_EQ(hashing.exitCode(), 0) << hashing.readAllStandardError().constData();
    const QByteArray hash = hashing.readAllStandardOutput().trimmed();
    ASSERT_TRUE(hash.startsWith("scrypt$")) << hash.constData();
    QTemporaryDir dir;
    const QString ini = dir.filePath("server.ini");
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[users]\nportal = " + hash + "\n");
    file.close();
    ServerProcess server(QStringList{"--config", ini, "--user", "bob:pw", "--database",
                                     "rates=postgres:host=127.0.0.1 port=1 password=hunter2"});
    ScriptedClient right(server.MessagePort()), wrong(server.MessagePort()), theHash(server.MessagePort()),
        again(server.MessagePort());
    EXPECT_NE(right.LogIn("portal", "s3cret pass"), 0);
    EXPECT_EQ(wrong.LogIn("portal", "s3cret"), 0);
    EXPECT_EQ(theHash.LogIn("portal", hash), 0) << "the hash is no password";
    EXPECT_NE(again.LogIn("PORTAL", "s3cret pass"), 0);
    for (const auto& [password, answered] : {std::pair{QByteArray("s3cret pass"), true}, {QByteArray("nope"), false}}) {
        ScriptedClient task(server.TaskPort());
        task.SendTask(MwTask::Echo, "portal", password);
        const auto answer = task.Receive();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->GetBoolean(MwField::ProcessResult), answered) << password.constData();
    }
    ScriptedClient stranger(server.MessagePort());
    EXPECT_EQ(stranger.LogIn("nobody", "s3cret pass"), 0) << "no account, though checked as long as one";
    EXPECT_GE(Refusals(server, "login_failed"), 4);
    server.Terminate();
    QFile log(server.DataDir() + "/server.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray said = log.readAll();
    EXPECT_TRUE(said.contains("--user puts a secret on the command line")) << said.constData();
    EXPECT_TRUE(said.contains("--database puts a database password on the command line")) << said.constData();
    EXPECT_FALSE(said.contains("hunter2")) << said.constData();
    EXPECT_TRUE(said.contains("the password of account 'bob' is kept as plain text")) << said.constData();
    EXPECT_FALSE(said.contains("account 'portal'")) << said.constData();
}

// Hashes are checked on a worker of their own: guesses at a hashed password, however many, hold up no
// task of an account that is known, even with a single task worker.
TEST(ServerAccounts, GuessesAtAHashedPasswordHoldUpNoTask) {
    QTemporaryDir dir;
    const QString ini = dir.filePath("server.ini");
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[users]\nportal = " + HashPassword("s3cret pass") + "\nbob = pw\n");
    file.close();
    ServerProcess server(QStringList{"--config", ini, "--task-workers", "1"});
    std::vector<std::unique_ptr<ScriptedClient>> guesses;
    for (int i = 0; i < 12; ++i) { // one from each address, which the throttle lets through
        guesses.push_back(std::make_unique<ScriptedClient>(server.TaskPort(), "127.0.0." + QByteArray::number(i + 2)));
        guesses.back()->SendTask(MwTask::Echo, "portal", "guess " + QByteArray::number(i));
    }
    ScriptedClient known(server.TaskPort());
    known.SendTask(MwTask::Echo, "bob", "pw");
    const auto echoed = known.Receive();
    ASSERT_NE(echoed, nullptr);
    EXPECT_TRUE(echoed->GetBoolean(MwField::ProcessResult));
    EXPECT_EQ(guesses.back()->Receive(0), nullptr) << "the last guess is still being checked";
    for (const auto& guess : guesses) {
        const auto refused = guess->Receive(20000);
        ASSERT_NE(refused, nullptr);
        EXPECT_FALSE(refused->GetBoolean(MwField::ProcessResult));
    }
}

// The welcome gives the transfer key away to no one: "ConnectionVerifyId" is the key scrambled with the
// connection id that stands beside it, so it goes out only when an operator turns it on.
TEST(ServerWelcome, CarriesTheKeysCheckOnlyWhenTheOperatorAsks) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked for" : "by default");
        QTemporaryDir dir;
        ServerProcess server(
            kAccounts +
            QStringList{"--config", WriteConfig(dir, {}, {asked ? "send_connection_verify=yes" : "node_name=plain"})});
        ScriptedClient stranger(server.MessagePort());
        const auto welcome = stranger.ReceiveResponse(MwResponse::Welcome);
        ASSERT_NE(welcome, nullptr);
        EXPECT_TRUE(welcome->GetBoolean(MwField::ProcessResult));
        EXPECT_EQ(welcome->FieldExists(MwField::ConnectionVerifyId), asked);
        if (asked) {
            EXPECT_EQ(DecodeVerifyText(welcome->GetRawString(MwField::ConnectionVerifyId),
                                       QByteArray::number(welcome->GetInt64(MwField::ConnectionId))),
                      QByteArray(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())));
        }
        ScriptedClient client(server.MessagePort());
        EXPECT_NE(client.LogIn("admin", "secret"), 0) << "a client takes a welcome either way";
    }
}

// A client need not log in to keep its session: one that asks for its connection's info, as the desktop
// client does until it logs in, stays beyond the time for a first frame and hears what goes to all.
// One that says nothing is still closed at that time.
TEST(ServerSessions, AClientThatNeverLogsInStaysAndHearsWhatGoesToAll) {
    QTemporaryDir dir;
    ServerProcess server(kAccounts + QStringList{"--config", WriteConfig(dir, {"first_frame_seconds=1"})});
    ScriptedClient client(server.MessagePort());
    ASSERT_NE(client.ReceiveResponse(MwResponse::Welcome), nullptr);
    ASSERT_NE(client.ConnectionInfo(), nullptr);
    ScriptedClient silent(server.MessagePort());
    EXPECT_TRUE(silent.WaitClosed(5000));
    EXPECT_FALSE(client.WaitClosed(1000)) << "the client's session outlives the time for a first frame";
    const QJsonObject stats = Stats(server);
    EXPECT_EQ(stats["sessions"].toInt(), 1);
    EXPECT_EQ(stats["loggedIn"].toInt(), 0);
    EXPECT_EQ(stats["unauthenticated"].toInt(), 0);

    EXPECT_TRUE(server.Control({"push-news", "--title", "Rates", "--title-url", "U", "--text", "X", "--text-url", "V"})
                    .contains(R"("delivered":1)"));
    const auto news = client.ReceiveResponse(MwResponse::AllConnections);
    ASSERT_NE(news, nullptr);
    EXPECT_EQ(news->GetText("title"), "Rates");
}

// count connections from 127.0.0.2 to a port, each sending the frame again and again for four seconds and
// reading nothing; they stay open until the flood goes.
class TFlood {
public:
    TFlood(int port, const QByteArray& frame, int count) {
        const QByteArray burst = frame.repeated(64);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in from{AF_INET, 0, {htonl(0x7f000002)}, {}};
            sockaddr_in to{AF_INET, htons(quint16(port)), {htonl(INADDR_LOOPBACK)}, {}};
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                ADD_FAILURE() << "cannot bind to 127.0.0.2";
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            m_connections.push_back(fd);
        }
        QElapsedTimer flooding;
        flooding.start();
        std::vector<qint64> position(m_connections.size()); // in the endless run of frames each sends
        while (flooding.elapsed() < 4000) {
            bool wrote = false;
            for (size_t i = 0; i < m_connections.size(); ++i) {
                for (ssize_t n = 1; n > 0;) {
                    const qint64 at = position[i] % frame.size();
                    n = ::send(m_connections[i], burst.constData() + at, size_t(burst.size() - at), MSG_NOSIGNAL);
                    if (n > 0) {
                        position[i] += n;
                        m_sent += n;
                        wrote = true;
                    }
                }
            }
            if (!wrote)
                QThread::msleep(50);
        }
    }
    ~TFlood() {
        for (const int fd : m_connections)
            ::close(fd);
    }
    TFlood(const TFlood&) = delete;
    TFlood& operator=(const TFlood&) = delete;
    qint64 Sent() const { return m_sent; }

private:
    std::vector<int> m_connections;
    qint64 m_sent = 0;
};

// Peers that never read what they asked for are not read either: 200 connections from one address that
// pipeline requests failing authentication and read nothing hold the node to little (here the pause comes
// at 64 KiB unread, so that a short flood reaches it), and another client is served meanwhile.
TEST(ServerGuardsOnOutput, PipelinedRequestsThatAreNeverReadHoldLittle) {
    QTemporaryDir dir;
    constexpr qint64 kPause = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer holds on to what is freed (256 MiB of it by default); with a small quarantine what
    // shows is what the node holds.
    const QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", sanitizerOptions + ":quarantine_size_mb=16");
#endif
    ServerProcess server(kAccounts +
                         QStringList{"--config", WriteConfig(dir, {"read_pause_bytes=" + QString::number(kPause)})});
#if defined(__SANITIZE_ADDRESS__)
    qputenv("ASAN_OPTIONS", sanitizerOptions);
#endif
    TMwParcel request;
    request.SetCipherKey(QByteArray(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())));
    PutCredentialTaskEnvelope(request, "admin", "guess");
    request.PutInteger(MwField::TaskId, MwTask::Echo);
    request.PutRawString(MwField::Echo, QByteArray(1000, 'e')); // answered whole
    QByteArray frame;
    ASSERT_TRUE(request.ToWireBytes(frame));
    const TFlood flood(server.TaskPort(), frame, 200);
    const qint64 sent = flood.Sent();
    ScriptedClient other(server.TaskPort(), "127.0.0.3");
    other.SendTask(MwTask::Echo, "admin", "secret");
    const auto answer = other.Receive(5000);
    ASSERT_NE(answer, nullptr) << "another client is served meanwhile";
    EXPECT_TRUE(answer->GetBoolean(MwField::ProcessResult));
    QFile status(QString("/proc/%1/status").arg(server.Pid()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    const qsizetype at = text.indexOf("VmRSS:");
    ASSERT_GE(at, 0);
    const qint64 residentKiB = text.mid(at + 6, text.indexOf('\n', at) - at - 6).trimmed().split(' ')[0].toLongLong();
    EXPECT_LT(residentKiB, 300 * 1024) << "after " << sent << " bytes of requests";
    EXPECT_GT(sent, 64LL << 20) << "the flood was a flood";
    // A few connections of one address wait unauthenticated; each holds about the pause's worth unread.
    const QJsonObject stats = Stats(server);
    const qint64 connections = stats["connections"].toInteger();
    EXPECT_LE(connections, 64 + 1);
    EXPECT_GE(stats["refusals"].toObject()["unauthenticated_limit"].toInt(), 200 - 64);
    EXPECT_LE(stats["heldOutputBytes"].toInteger(), connections * 2 * kPause);
}

// The connections of one address share a budget of what they leave unread, also when they are sessions
// (which the public transfer key is all it takes to open): past it they are closed, and the connections of
// others are not.
TEST(ServerGuardsOnOutput, TheConnectionsOfOneAddressShareABudget) {
    QTemporaryDir dir;
    ServerProcess server(kAccounts + QStringList{"--config", WriteConfig(dir, {"output_bytes_per_connection=33554432",
                                                                               "output_bytes_per_address=33554432"})});
    ScriptedClient elsewhere(server.MessagePort());
    ASSERT_NE(elsewhere.LogIn("admin", "secret"), 0);
    TMwParcel info;
    info.SetCipherKey(QByteArray(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())));
    PutMessageRequest(info, MwRequest::ConnectionInfo);
    QByteArray frame;
    ASSERT_TRUE(info.ToWireBytes(frame));
    const TFlood flood(server.MessagePort(), frame, 60);
    const qint64 sent = flood.Sent();
    const QJsonObject stats = Stats(server);
    EXPECT_GE(stats["refusals"].toObject()["output_budget"].toInt(), 1) << "after " << sent << " bytes";
    EXPECT_LE(stats["heldOutputBytes"].toInteger(), 33554432 + (2 << 20));
    EXPECT_TRUE(elsewhere.Heartbeat());
    EXPECT_TRUE(server.Control({"push-news", "--title", "T", "--title-url", "U", "--text", "X", "--text-url", "V"})
                    .contains("delivered"));
    EXPECT_NE(elsewhere.ReceiveResponse(MwResponse::AllConnections), nullptr);
}

// At the descriptor limit the node keeps serving the sessions it has, refuses new connections at once
// (counted), still answers its operator, and rests while nothing happens.
TEST(ServerGuardsOnDescriptors, AtTheLimitNewConnectionsAreRefusedAndTheRestServed) {
    ServerProcess server(kAccounts + QStringList{"--task-workers", "2"}, "127.0.0.1", 120);
    const int most = Stats(server)["maxConnections"].toInt();
    ASSERT_EQ(most, 120 - 64 - 2 * (4 + 3 * 2)) << "two workers, each with the default database and the store";
    std::vector<std::unique_ptr<ScriptedClient>> sessions;
    for (int i = 0; i < most; ++i) {
        sessions.push_back(std::make_unique<ScriptedClient>(server.MessagePort()));
        ASSERT_NE(sessions.back()->ReceiveResponse(MwResponse::Welcome), nullptr) << i;
    }
    std::vector<std::unique_ptr<ScriptedClient>> beyond;
    for (int i = 0; i < 20; ++i)
        beyond.push_back(std::make_unique<ScriptedClient>(server.MessagePort()));
    for (auto& refused : beyond)
        EXPECT_TRUE(refused->WaitClosed(5000));
    EXPECT_GE(Refusals(server, "descriptor_limit"), 20);
    for (int i : {0, most / 2, most - 1})
        EXPECT_NE(sessions[size_t(i)]->ConnectionInfo(), nullptr) << i;
    EXPECT_TRUE(server.Control({"push-news", "--title", "T", "--title-url", "U", "--text", "X", "--text-url", "V"})
                    .contains(QByteArray(R"("delivered":)") + QByteArray::number(most)));
    // At rest, with every descriptor in use, the node uses no core.
    const auto cpuTicks = [&] {
        QFile stat(QString("/proc/%1/stat").arg(server.Pid()));
        stat.open(QIODevice::ReadOnly);
        const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
        return fields.value(12).toLongLong() + fields.value(13).toLongLong(); // utime, stime
    };
    const qint64 before = cpuTicks();
    QThread::msleep(2000);
    EXPECT_LT(cpuTicks() - before, ::sysconf(_SC_CLK_TCK) / 5) << "it spins";
    // A connection that closes makes room for another.
    sessions.pop_back();
    QThread::msleep(200);
    ScriptedClient later(server.MessagePort());
    EXPECT_NE(later.ReceiveResponse(MwResponse::Welcome), nullptr);
}

// A logged-in session has no idle time, its heartbeats keep it; a client that vanished without closing is
// found by the system's probes instead, which start after a minute of silence.
TEST(ServerSessions, AreProbedSoThatAVanishedClientIsNoticed) {
    ServerProcess server(kAccounts);
    ScriptedClient session(server.MessagePort());
    ASSERT_NE(session.LogIn("admin", "secret"), 0);
    // Once the last answer is acknowledged, the timer that runs is the keepalive's.
    std::vector<TcpTimer> timers;
    EXPECT_TRUE(WaitFor(
        [&] {
            timers = EstablishedTimers(server.MessagePort());
            return timers.size() == 1 && timers[0].Kind == 2;
        },
        3000));
    ASSERT_EQ(timers.size(), 1u) << "the server's end of the one session";
    EXPECT_EQ(timers[0].Kind, 2) << "a keepalive timer";
    EXPECT_GT(timers[0].Seconds, 0);
    EXPECT_LE(timers[0].Seconds, 60);
}
