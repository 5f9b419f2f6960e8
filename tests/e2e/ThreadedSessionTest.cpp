// The connection used from a worker thread while the main thread runs its
// events, as the desktop client's background connect does. The node runs in
// this process, so that ThreadSanitizer watches every thread of both ends.
#include "InProcessServer.h"
#include "PendingConnectPort.h"
#include "PumpWait.h"
#include "ScriptedPeer.h"
#include "SessionFrames.h"
#include "WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

int SessionsOf(InProcessServer& server) {
    int sessions = -1;
    server.Run([&](TMiddlewareServer& node) { sessions = node.SessionCount(); });
    return sessions;
}

int ThreadsOfThisProcess() {
    return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A worker connects and logs in again and again while the node goes down and comes back and the main
// thread disconnects now and then: every call ends, and the state after each is one of its outcomes.
TEST(ThreadedSession, AWorkerConnectsWhileTheNodeDropsAndComesBack) {
    InProcessServer server(InProcessServer::QuietConfig("admin", "secret"));
    TUserConnection c;
    Configure(c, server.MessagePort(), server.TaskPort(), server.AddressingPort());
    std::atomic<bool> stop{false}, finished{false};
    std::atomic<int> connects{0}, logins{0}, failures{0};
    std::thread worker([&] {
        TPumpCondition pause;
        while (!stop) {
            if (c.Connect()) {
                ++connects;
                logins += c.Login() ? 1 : 0;
            } else {
                ++failures;
            }
            pause.Wait([] { return false; }, std::chrono::milliseconds(20));
        }
        finished = true;
    });
    for (int round = 1; round <= 4; ++round) {
        ASSERT_TRUE(WaitFor([&] { return connects >= round && c.LoggedIn(); }, 20000)) << "round " << round;
        server.Stop(); // every session drops at once
        ASSERT_TRUE(WaitFor([&] { return !c.Connected(); }, 10000)) << "round " << round;
        PumpWait(100); // the worker fails against the closed ports meanwhile
        server.Start();
        if (round % 2 == 0) {
            ASSERT_TRUE(WaitFor([&] { return c.Connected(); }, 20000));
            EXPECT_TRUE(c.Disconnect()); // from the main thread, whatever the worker is doing
        }
    }
    stop = true;
    // The worker may be waiting for the dispatcher, which runs here: keep running events until it ends.
    ASSERT_TRUE(WaitFor([&] { return finished.load(); }, 60000));
    worker.join();
    EXPECT_GE(connects, 4);
    EXPECT_GE(logins, 4);
    EXPECT_GE(failures, 1);
    EXPECT_TRUE(c.Disconnect());
    EXPECT_FALSE(c.Connected());
    EXPECT_TRUE(WaitFor([&] { return SessionsOf(server) == 0; })) << "a session was left open on the node";
    EXPECT_EQ(c.PendingRequests(), 0);
}

// Disconnects from the main thread at every moment of a worker's Connects: once both have ended, no
// session is left on either end, and none comes back.
TEST(ThreadedSession, DisconnectsAtAnyMomentOfAWorkersConnectsLeaveNoSessionBehind) {
    InProcessServer server(InProcessServer::QuietConfig("admin", "secret"));
    TUserConnection c;
    Configure(c, server.MessagePort(), server.TaskPort(), server.AddressingPort());
    constexpr int kAttempts = 40;
    std::atomic<int> attempts{0}, connects{0};
    std::thread worker([&] {
        for (; attempts < kAttempts; ++attempts)
            connects += c.Connect() ? 1 : 0;
    });
    // The main thread runs its events between the disconnects: the worker's Connect waits for the
    // dispatcher, which runs here.
    qint64 longestDisconnect = 0;
    for (int pause = 0; attempts < kAttempts; ++pause) {
        PumpWait(uint32_t(pause % 7));
        QElapsedTimer clock;
        clock.start();
        c.Disconnect();
        longestDisconnect = std::max(longestDisconnect, clock.elapsed());
    }
    worker.join();
    // A Disconnect waits for the teardown of what it closed, not for a session the worker opened after.
    EXPECT_LT(longestDisconnect, 10000);
    EXPECT_TRUE(c.Disconnect());
    EXPECT_FALSE(c.Connected());
    EXPECT_TRUE(WaitFor([&] { return SessionsOf(server) == 0; })) << connects << " connects";
    PumpWait(300); // anything still queued for the ended sessions arrives
    EXPECT_FALSE(c.Connected()) << "an ended session came back";
    EXPECT_FALSE(c.LoggedIn());
    EXPECT_EQ(SessionsOf(server), 0);
}

// The program leaves while a worker's Connect waits for a socket to open or for a welcome: the
// destructor calls the Connect off and returns long before the 30 s either wait may last.
TEST(ThreadedSession, TheConnectionMayBeDestroyedWhileAWorkerConnects) {
    ScriptedPeer silent([](int socket) { ScriptedPeer::WaitClosed(socket, 20000); });
    PendingConnectPort pending;
    const struct {
        const char* waitingFor;
        int port;
    } cases[] = {{"a welcome", silent.Port()}, {"the socket to open", pending.Port()}};
    for (const auto& testCase : cases) {
        auto* c = new TUserConnection;
        Configure(*c, testCase.port, 1, 1);
        std::atomic<int> result{-1};
        std::jthread worker([&result, c] { result = c->Connect() ? 1 : 0; });
        ASSERT_TRUE(WaitFor([c] { return c->Busy(); })) << testCase.waitingFor; // the worker is in Connect
        PumpWait(300);
        EXPECT_EQ(result, -1) << testCase.waitingFor;
        QElapsedTimer clock;
        clock.start();
        delete c;
        EXPECT_LT(clock.elapsed(), 10000) << testCase.waitingFor << ": the destructor waited out the Connect";
        ASSERT_TRUE(WaitFor([&] { return result != -1; }, 10000)) << testCase.waitingFor;
        worker.join();
        EXPECT_EQ(result, 0) << testCase.waitingFor;
    }
}

// A node that hangs up a moment after its welcome, to a worker's Connect, round after round, the hang-up
// landing before, during and after the end of the Connect: the ended session's threads all end, its
// heartbeat's among them. (The narrowest of these orders, a teardown running between the Connect's
// start of the heartbeat and its look at the session, is rarely hit here; the Connect is built so
// that it cannot matter.)
TEST(ThreadedSession, APeerThatHangsUpAfterItsWelcomeLeavesNoThreadBehind) {
    std::atomic<int> accepted{0};
    ScriptedPeer rude([&accepted](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(50 + ++accepted));
        std::this_thread::sleep_for(std::chrono::milliseconds(accepted % 5 * 30));
    });
    TUserConnection c;
    Configure(c, rude.Port(), 1, 1);
    int baseline = -1, connects = 0;
    for (int round = 0; round < 25; ++round) {
        std::atomic<int> result{-1};
        std::jthread worker([&] { result = c.Connect() ? 1 : 0; });
        ASSERT_TRUE(WaitFor([&] { return result != -1; })) << "round " << round;
        worker.join();
        connects += result;
        ASSERT_TRUE(WaitFor([&] { return !c.Connected(); })) << "round " << round;
        if (baseline < 0) { // the threads that stay (the socket reactor's) have started by now
            PumpWait(300);
            baseline = ThreadsOfThisProcess();
            continue;
        }
        EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() <= baseline; }, 3000))
            << "round " << round << ": " << ThreadsOfThisProcess() << " threads, " << baseline << " before";
    }
    EXPECT_GE(connects, 1) << "no Connect saw its welcome before the hang-up";
}

// The exit of the program: the main thread disconnects while the worker's Connect still waits for a
// welcome that will not come. The Connect is called off at once instead of running out its 30 s.
TEST(ThreadedSession, ADisconnectCallsOffAConnectUnderWayOnAWorker) {
    ScriptedPeer silent([](int socket) { ScriptedPeer::WaitClosed(socket, 20000); });
    TUserConnection c;
    Configure(c, silent.Port(), 1, 1);
    std::atomic<int> result{-1};
    std::jthread worker([&] { result = c.Connect() ? 1 : 0; });
    ASSERT_TRUE(WaitFor([&] { return silent.Accepted() == 1; }, 5000));
    PumpWait(100);
    EXPECT_EQ(result, -1) << "still waiting for the welcome";
    EXPECT_TRUE(c.Disconnect());
    ASSERT_TRUE(WaitFor([&] { return result != -1; }, 5000)) << "the Connect was not called off";
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("01003"));
}

// A task of a session stops as soon as the session drops, on whatever thread it runs.
TEST(ThreadedSession, ATaskOnAWorkerEndsWhenTheSessionDrops) {
    ScriptedPeer node([](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(47));
        ScriptedPeer::WaitClosed(socket, 20000);
    });
    ScriptedPeer blackHole([](int socket) { ScriptedPeer::WaitClosed(socket, 20000); }); // answers no task
    TUserConnection c;
    Configure(c, node.Port(), blackHole.Port(), 1);
    ASSERT_TRUE(c.Connect());
    std::atomic<int> ran{-1};
    std::jthread worker([&] {
        auto request = c.NewParcel();
        PutTaskEnvelope(*request, c.TaskIdentity(), "china", MwTask::Echo);
        QByteArray response;
        ran = RunTask(&c, "china", *request, response, 60) ? 1 : 0;
    });
    ASSERT_TRUE(WaitFor([&] { return blackHole.Accepted() == 1; }, 5000));
    PumpWait(100);
    EXPECT_EQ(ran, -1) << "the task waits for its answer";
    EXPECT_TRUE(c.Disconnect());
    ASSERT_TRUE(WaitFor([&] { return ran != -1; }, 5000)) << "the task went on after its session dropped";
    worker.join();
    EXPECT_EQ(ran, 0);
}

} // namespace
