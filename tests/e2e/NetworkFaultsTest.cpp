// A session, its tasks and downloads through a network that misbehaves: a
// fault-injecting relay sits in front of each port of a node running in this
// process, and each case checks what the caller sees.
#include "DbAccessor.h"
#include "FaultProxy.h"
#include "FileTransfer.h"
#include "InProcessServer.h"
#include "PumpWait.h"
#include "Reconnector.h"
#include "SessionFrames.h"
#include "TestBytes.h"
#include "WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Counts the ticks of a timer of the calling thread while it lives: its events ran.
class TickCounter {
public:
    TickCounter() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++m_ticks; });
        m_timer.start(kIntervalMs);
    }
    static constexpr int kIntervalMs = 50;
    int Ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    int m_ticks = 0;
};

class NetworkFaults : public testing::Test {
protected:
    void SetUp() override {
        QDir(m_server.Config().DataDir).mkpath("upgradefiles");
        Configure(m_connection, m_message.Port(), m_task.Port(), m_addressing.Port());
        m_connection.OnMessageArrived = [this](TMwParcel& message, const QByteArray&) {
            m_titles << message.GetText("title");
        };
        m_connection.OnDisconnect = [this](TUserConnection*) { ++m_losses; };
        m_accessor.SetUserConnection(&m_connection);
        m_accessor.SetTargetNodeId("china");
        m_accessor.SetTargetDatabaseId("hlx");
        m_transfer.SetUserConnection(&m_connection);
        m_transfer.SetTargetNodeId("china");
        m_transfer.SetBlockSize(kBlock);
        m_transfer.OnFileTransferProgress = [this](int, int okBlocks) {
            std::lock_guard lock(m_progressMutex);
            m_leadingRun = okBlocks;
        };
    }

    void ConnectAndLogin() {
        ASSERT_TRUE(m_connection.Connect()) << m_connection.LastErrorCode().constData();
        ASSERT_TRUE(m_connection.Login()) << m_connection.LastErrorText().constData();
    }

    void OnEveryProxy(const std::function<void(FaultProxy&)>& faults) {
        for (FaultProxy* proxy : {&m_addressing, &m_message, &m_task})
            faults(*proxy);
    }

    // Pushes a message with this title to every session of the node.
    int Push(const QString& title) {
        TMwParcel fields;
        fields.SetCipherKey(kTestKey);
        fields.PutCipherString(MwField::FromUserId, "someone@china");
        fields.PutText("title", title);
        return m_server.Push(22, fields);
    }

    // A statement through the database task; the code of its failure, empty on success.
    QByteArray RunStatement(const QString& sql) {
        int rows = 0;
        if (m_accessor.ExecuteSQL(sql, rows))
            return {};
        QByteArray code, text;
        m_accessor.GetLastErrorInfo(code, text);
        return code.isEmpty() ? QByteArray("<no code>") : code;
    }

    QByteArray Publish(const QString& name, qsizetype size) {
        QFile file(m_server.Config().DataDir + "/upgradefiles/" + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray content = Pattern(size, int(size));
        file.write(content);
        return content;
    }

    int LeadingRun() {
        std::lock_guard lock(m_progressMutex);
        return m_leadingRun;
    }

    static constexpr int kBlock = 8192;
    InProcessServer m_server{InProcessServer::QuietConfig("admin", "secret")};
    FaultProxy m_addressing{m_server.AddressingPort()};
    FaultProxy m_message{m_server.MessagePort()};
    FaultProxy m_task{m_server.TaskPort()};
    TUserConnection m_connection;
    TDBAccessor m_accessor;
    TFileTransfer m_transfer;
    QTemporaryDir m_local;
    QStringList m_titles;
    int m_losses = 0;
    std::mutex m_progressMutex;
    int m_leadingRun = 0; // guarded by m_progressMutex
};

TEST_F(NetworkFaults, ThreeHundredMillisecondsEachWayStillMakeAWorkingSession) {
    OnEveryProxy([](FaultProxy& proxy) {
        proxy.SetLatency(kToServer, 300, 30);
        proxy.SetLatency(kToClient, 300, 30);
    });
    m_connection.SetUserHeartbeatInterval(15); // the first heartbeat after the login is due 5 s later
    int heartbeats = 0;
    m_connection.OnHeartbeatOk = [&](TUserConnection*) { ++heartbeats; };
    ConnectAndLogin();
    // A task time-out of 2 s gives a receive phase of 1.5 s: room for the 600 ms round trip, not much more.
    m_accessor.SetTaskTimeout(2);
    EXPECT_EQ(RunStatement("insert into Table_installation(Computer) values('rates')"), QByteArray());
    QByteArray address;
    int msgPort = 0, taskPort = 0, webPort = 0, wsPort = 0;
    EXPECT_TRUE(m_connection.AddressNode("china", address, msgPort, taskPort, webPort, wsPort));
    EXPECT_EQ(Push("through the delay"), 1);
    EXPECT_TRUE(WaitFor([&] { return m_titles.contains("through the delay"); }));
    EXPECT_TRUE(WaitFor([&] { return heartbeats >= 1; }, 20000)) << "no heartbeat answer";
    EXPECT_EQ(m_losses, 0);
    EXPECT_TRUE(m_connection.LoggedIn());
    EXPECT_GT(m_message.Forwarded(kToClient), 0) << "the session did not go through the relay";
}

TEST_F(NetworkFaults, EveryFrameInOneBytePiecesBothWaysStillMakesAWorkingSession) {
    OnEveryProxy([](FaultProxy& proxy) {
        proxy.SetPieceBytes(kToServer, 1);
        proxy.SetPieceBytes(kToClient, 1);
    });
    ConnectAndLogin();
    m_accessor.SetTaskTimeout(10);
    EXPECT_EQ(RunStatement("insert into Table_installation(Computer) values('rates')"), QByteArray());
    EXPECT_EQ(Push("piece by piece"), 1);
    ASSERT_TRUE(WaitFor([&] { return m_titles.contains("piece by piece"); }));
    EXPECT_EQ(m_message.Sends(kToClient), m_message.Forwarded(kToClient)) << "not all went in 1-byte pieces";
    EXPECT_EQ(m_task.Sends(kToServer), m_task.Forwarded(kToServer));

    // And whole again: two pushes the node writes at once arrive in one piece and are cut apart.
    // Bytes read before the switch still go in their pieces: a frame may be on its way.
    m_message.SetPieceBytes(kToClient, 0);
    ASSERT_TRUE(WaitFor([&] { return m_message.Held(kToClient) == 0; }));
    const int64_t sendsBefore = m_message.Sends(kToClient);
    m_titles.clear();
    m_server.Run([](TMiddlewareServer& node) {
        for (const char* title : {"first", "second"}) {
            TMwParcel fields;
            fields.SetCipherKey(kTestKey);
            fields.PutCipherString(MwField::FromUserId, "someone@china");
            fields.PutText("title", title);
            node.Push(22, fields, 0);
        }
    });
    ASSERT_TRUE(WaitFor([&] { return m_titles.size() == 2; }));
    EXPECT_EQ(m_titles, QStringList({"first", "second"}));
    EXPECT_EQ(m_message.Sends(kToClient) - sendsBefore, 1) << "the two frames came in more than one piece";
    EXPECT_EQ(m_losses, 0);
}

// The node's answers are cut by a reset after their first 10 bytes: the task fails with its code, the
// session's loss is reported once, and once the network is whole the reconnector recovers it.
TEST_F(NetworkFaults, AResetInTheMiddleOfAFrameIsReportedOnceAndRecovered) {
    ConnectAndLogin();
    const qint64 firstConnection = m_connection.ConnectionId();
    TReconnector reconnector;
    reconnector.SetUserConn(&m_connection);
    reconnector.SetRetryInterval(200);
    int recovered = 0;
    reconnector.OnReloginSuccess = [&](TReconnector*) { ++recovered; };
    reconnector.Start();
    // The network heals as soon as the loss is seen, before the reconnector's first tick can come.
    m_connection.OnDisconnect = [this](TUserConnection*) {
        ++m_losses;
        m_message.ClearFaults();
    };
    m_task.ResetAfter(kToClient, 10);
    m_message.ResetAfter(kToClient, 10);
    m_accessor.SetTaskTimeout(5);
    EXPECT_EQ(RunStatement("insert into Table_installation(Computer) values('rates')"), QByteArray("0210708"));
    m_task.ClearFaults();
    EXPECT_EQ(Push("cut short"), 1);
    ASSERT_TRUE(WaitFor([&] { return m_losses == 1; })) << "the loss was not reported";
    ASSERT_TRUE(WaitFor([&] { return recovered == 1 && m_connection.LoggedIn(); })) << "not recovered";
    EXPECT_NE(m_connection.ConnectionId(), firstConnection);
    EXPECT_EQ(Push("after the recovery"), 1);
    EXPECT_TRUE(WaitFor([&] { return m_titles.contains("after the recovery"); }));
    EXPECT_FALSE(m_titles.contains("cut short"));
    EXPECT_EQ(m_losses, 1);
    EXPECT_EQ(RunStatement("insert into Table_installation(Computer) values('lanes')"),
              QByteArray()); // and tasks go on
}

// ---- a black hole on each port: each call fails with its own code at its own time-out ----

// A black hole on the message port: the socket opens, no welcome comes, and Connect gives up after its
// 30 s (on the steady clock, which the test moves), processing the caller's events meanwhile.
TEST_F(NetworkFaults, ABlackHoleOnTheMessagePortFailsConnectAfterItsThirtySeconds) {
    m_message.SetBlackHole(true);
    TickCounter ticks;
    enum { Opening, Opened, Advanced, Due } stage = Opening;
    bool stillWaitingBeforeDue = false;
    QElapsedTimer sinceStage;
    QTimer steps;
    QObject::connect(&steps, &QTimer::timeout, [&] {
        if (stage == Opening && m_connection.Connected()) {
            stage = Opened;
            sinceStage.start();
        } else if (stage == Opened && sinceStage.elapsed() >= 200) { // the wait for the welcome has begun
            SteadyClock::Advance(std::chrono::seconds(29));
            stage = Advanced;
            sinceStage.start();
        } else if (stage == Advanced && sinceStage.elapsed() >= 300) {
            stillWaitingBeforeDue = true; // this runs inside the Connect, which has not given up yet
            SteadyClock::Advance(std::chrono::milliseconds(1500));
            stage = Due;
            sinceStage.start();
        }
    });
    steps.start(20);
    const bool connected = m_connection.Connect();
    steps.stop();
    EXPECT_FALSE(connected);
    EXPECT_EQ(m_connection.LastErrorCode(), QByteArray("01006"));
    ASSERT_EQ(stage, Due) << "Connect gave up before its time-out";
    EXPECT_TRUE(stillWaitingBeforeDue);
    EXPECT_LT(sinceStage.elapsed(), 5000) << "Connect went on past its time-out";
    EXPECT_GT(ticks.Ticks(), 5) << "the caller's events did not run during the wait";
    EXPECT_EQ(m_message.Accepted(), 1);
    EXPECT_TRUE(m_connection.Disconnect());
}

// A black hole on the addressing port: AddressNode fails at its 45 s. It blocks the thread that calls
// it without running its events, so it runs on a worker, as the client's background connect does.
TEST_F(NetworkFaults, ABlackHoleOnTheAddressingPortFailsAddressNodeAfterItsFortyFiveSeconds) {
    m_addressing.SetBlackHole(true);
    TickCounter ticks;
    std::atomic<int> result{-1};
    QElapsedTimer clock;
    clock.start();
    std::jthread worker([&] {
        QByteArray address;
        int msgPort = 0, taskPort = 0, webPort = 0, wsPort = 0;
        result = m_connection.AddressNode("edge#china", address, msgPort, taskPort, webPort, wsPort) ? 1 : 0;
    });
    ASSERT_TRUE(WaitFor([&] { return result != -1; }, 70000));
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(result, 0);
    EXPECT_GE(elapsed, 43000) << "AddressNode gave up before its time-out";
    EXPECT_LE(elapsed, 55000) << "AddressNode went on past its time-out";
    EXPECT_GT(ticks.Ticks(), elapsed / TickCounter::kIntervalMs / 4) << "the main thread's events stalled";
    EXPECT_EQ(m_addressing.Accepted(), 1);
}

// A black hole on the task port: a statement with the shortest task time-out a caller may set (1 s)
// fails with its code when that runs out, and the session goes on.
TEST_F(NetworkFaults, ABlackHoleOnTheTaskPortFailsATaskAtItsTimeOut) {
    ConnectAndLogin();
    m_task.SetBlackHole(true);
    m_accessor.SetTaskTimeout(1);
    TickCounter ticks;
    QByteArray code = "<not yet>";
    std::atomic<bool> done{false};
    QElapsedTimer clock;
    clock.start();
    std::jthread worker([&] {
        code = RunStatement("insert into Table_installation(Computer) values('rates')");
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, 20000));
    const qint64 elapsed = clock.elapsed();
    worker.join();
    EXPECT_EQ(code, QByteArray("0210708"));
    // A time-out of 1 s means: while less than a second, rounded, has passed.
    EXPECT_GE(elapsed, 450) << "the task gave up before its time-out";
    EXPECT_LE(elapsed, 3000) << "the task went on past its time-out";
    EXPECT_GT(ticks.Ticks(), 0);
    EXPECT_EQ(m_losses, 0);
    EXPECT_TRUE(m_connection.LoggedIn());
}

// A black hole on the task port once the size is known: every block stays unanswered, each try ends
// after 8 s without a byte, and after five tries the download fails with its code, processing the
// caller's events all along.
TEST_F(NetworkFaults, ABlackHoleOnTheTaskPortFailsADownloadAfterItsBlockTries) {
    Publish("rates.bin", 3 * kBlock);
    ConnectAndLogin();
    m_transfer.SetThreadCount(1);
    // Connection 1 asks for the size; the blocks come on connection 2 and later.
    m_task.SetOnAccept([this](int connection) {
        if (connection == 2)
            m_task.SetBlackHole(true);
    });
    TickCounter ticks;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(m_transfer.Download("upgradefiles\\rates.bin", m_local.filePath("rates.bin"), 0));
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(m_transfer.ErrorCode(), QByteArray("0250207"));
    EXPECT_EQ(m_transfer.ErrorText(), QByteArray("Receive task response timeout."));
    EXPECT_GE(elapsed, 5 * 8000 - 2000) << "the download gave up before its tries ran out";
    EXPECT_LE(elapsed, 5 * 8000 + 10000) << "the download went on past its tries";
    EXPECT_GT(ticks.Ticks(), elapsed / TickCounter::kIntervalMs / 4) << "the caller's events stalled";
    EXPECT_EQ(m_losses, 0);
}

// The node's block answers are cut by a reset part-way through the file: the download fails, the
// blocks it finished stay in the file, and a second download from the first missing block finishes it.
TEST_F(NetworkFaults, ADownloadCutByAResetResumesFromTheFirstMissingBlock) {
    constexpr int kBlocks = 20;
    const QByteArray content = Publish("rates.bin", kBlocks * kBlock - 100);
    ConnectAndLogin();
    m_transfer.SetThreadCount(2);
    m_task.SetOnAccept([this](int connection) {
        if (connection == 2) // the first block's: about five and a half blocks get through
            m_task.ResetAfter(kToClient, 5 * kBlock + kBlock / 2);
    });
    const QString local = m_local.filePath("rates.bin");
    EXPECT_FALSE(m_transfer.Download("upgradefiles\\rates.bin", local, 0));
    EXPECT_EQ(m_transfer.ErrorCode(), QByteArray("0250207"));
    EXPECT_EQ(m_transfer.ErrorText(), QByteArray("Socket error on receive response."));
    const int firstMissing = LeadingRun();
    EXPECT_GE(firstMissing, 1);
    EXPECT_LE(firstMissing, 6);
    const QByteArray partial = ReadFile(local);
    ASSERT_EQ(partial.size(), content.size()) << "the partial file did not stay";
    EXPECT_TRUE(partial.left(firstMissing * kBlock) == content.left(firstMissing * kBlock));
    EXPECT_FALSE(partial == content);

    m_task.SetOnAccept(nullptr);
    m_task.ClearFaults();
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\rates.bin", local, firstMissing))
        << m_transfer.ErrorText().constData();
    EXPECT_TRUE(ReadFile(local) == content);
    EXPECT_EQ(LeadingRun(), kBlocks);
    EXPECT_EQ(m_losses, 0);
}

} // namespace
