// The session against a scripted peer over loopback TCP: faults a good server never makes, and
// timings a server cannot be made to keep. Several of these failed before the fault they show was mended.
#include "PumpWait.h"
#include "Reconnector.h"
#include "ScriptedPeer.h"
#include "SessionFrames.h"
#include "WaitFor.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

TEST(ScriptedPeerSession, LoginTimesOutWhenTheServerNeverAnswers) {
    ScriptedPeer silent([](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(77, kTestKey));
        ScriptedPeer::WaitClosed(socket, 30000);
    });
    TUserConnection c;
    Configure(c, silent.Port(), 1, 1);
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(c.ConnectionId(), 77);
    int fails = 0;
    c.OnLoginFail = [&](TUserConnection*) { ++fails; };
    QTimer::singleShot(200, [] { SteadyClock::Advance(std::chrono::seconds(16)); }); // past the 15 s
    EXPECT_FALSE(c.Login());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("02003"));
    EXPECT_EQ(c.LastErrorText(), QByteArray("Login timeout."));
    EXPECT_EQ(fails, 1);
    EXPECT_TRUE(WaitFor([&] { return !c.Connected(); }));
}

TEST(ScriptedPeerSession, TwoFramesInOneReadAreBothDispatched) {
    ScriptedPeer peer([](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(5, kTestKey) + PushFrame(22, "first"));
        // A length line that is not one: dropped with everything buffered, then a good frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ScriptedPeer::Write(socket, "12x4\rgarbage garbage");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ScriptedPeer::Write(socket, QByteArray(40, '7'));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ScriptedPeer::Write(socket, PushFrame(22, "second"), 1, 0); // and one in 1-byte pieces
        ScriptedPeer::WaitClosed(socket, 10000);
    });
    TUserConnection c;
    Configure(c, peer.Port(), 1, 1);
    QStringList titles;
    c.OnMessageArrived = [&](TMwParcel& message, const QByteArray& fromId) {
        EXPECT_EQ(fromId, QByteArray("someone@china"));
        titles << message.GetText("title");
    };
    ASSERT_TRUE(c.Connect());
    EXPECT_TRUE(WaitFor([&] { return titles.size() == 2; }));
    EXPECT_EQ(titles, QStringList({"first", "second"}));
    EXPECT_TRUE(c.Connected());
}

TEST(ScriptedPeerSession, APeerHangUpEndsTheSessionOnceWithItsThreads) {
    ScriptedPeer peer([](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(9, kTestKey));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ScriptedPeer::Write(socket, PushFrame(22, "last words"));
    }); // the script ends: the peer hangs up
    TUserConnection c;
    Configure(c, peer.Port(), 1, 1);
    int disconnects = 0, messages = 0;
    c.OnMessageArrived = [&](TMwParcel&, const QByteArray&) { ++messages; };
    c.OnDisconnect = [&](TUserConnection* sender) {
        ++disconnects;
        EXPECT_FALSE(sender->Connected());
        EXPECT_EQ(sender->PendingRequests(), 0);
    };
    ASSERT_TRUE(c.Connect());
    for (int i = 0; i < 10; ++i) // requests queued while the peer goes away
        c.EnqueueRequest(c.NewParcel());
    EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }));
    // Torn down: nothing of the ended session is left to raise or revive anything, also not while
    // the dispatch timer could still fire.
    ASSERT_TRUE(WaitFor([&] { return !c.TeardownPending(); }));
    PumpWait(4 * TUserConnection::kDispatchMs);
    EXPECT_EQ(c.DequeueResponse(), nullptr) << "a parcel of the ended session is still queued for dispatch";
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(c.ConnectionId(), 0);
}

// A welcome still queued for dispatch when the peer hangs up belongs to a session that has ended:
// it must not leave the connection "connected" without a socket, which no reconnector would mend.
TEST(ScriptedPeerSession, AWelcomeQueuedAsThePeerHangsUpDoesNotReviveTheSession) {
    std::atomic<int> accepted{0};
    ScriptedPeer peer([&](int socket) {
        if (++accepted == 1) {
            ScriptedPeer::Write(socket, WelcomeFrame(5, kTestKey)); // and hang up at once
            return;
        }
        ScriptedPeer::Write(socket, WelcomeFrame(6, kTestKey));
        ScriptedPeer::WaitClosed(socket, 20000);
    });
    TUserConnection c;
    Configure(c, peer.Port(), 1, 1);
    int disconnects = 0;
    c.OnDisconnect = [&](TUserConnection*) { ++disconnects; };
    c.Connect(); // either outcome: the hang-up may be seen before or after the welcome
    ASSERT_TRUE(WaitFor([&] { return accepted == 1 && !c.Connected() && disconnects == 1; }, 5000))
        << "the torn-down session still counts as connected";
    // Torn down: nothing of the ended session is left to raise or revive anything, also not while
    // the dispatch timer could still fire.
    ASSERT_TRUE(WaitFor([&] { return !c.TeardownPending(); }));
    PumpWait(4 * TUserConnection::kDispatchMs);
    EXPECT_EQ(c.DequeueResponse(), nullptr) << "a parcel of the ended session is still queued for dispatch";
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.ConnectionId(), 0);

    TReconnector reconnector; // and so the session can be recovered
    reconnector.SetUserConn(&c);
    reconnector.SetRetryInterval(100);
    reconnector.OnNeedReconnect = [](TReconnector*, bool&, bool& relogin) { relogin = false; };
    reconnector.Start();
    EXPECT_TRUE(WaitFor([&] { return c.Connected() && c.ConnectionId() == 6; }));
}

// A later welcome of an established session (the answer to a connection-info request) that fails the key
// check leaves the session open but no longer connected; the next Connect closes it and opens a new one.
TEST(ScriptedPeerSession, ASessionWhoseLaterWelcomeFailsTheKeyCheckGivesWayToTheNextConnect) {
    std::atomic<int> accepted{0};
    std::atomic<bool> firstClosed{false};
    std::promise<void> established;
    std::shared_future<void> isEstablished = established.get_future().share();
    ScriptedPeer peer([&](int socket) {
        const int session = ++accepted;
        ScriptedPeer::Write(socket, WelcomeFrame(10 + session));
        if (session == 1) {
            isEstablished.wait();
            ScriptedPeer::Write(socket, WelcomeFrame(99, "a key that is not ours"));
            firstClosed = ScriptedPeer::WaitClosed(socket, 20000);
            return;
        }
        ScriptedPeer::WaitClosed(socket, 20000);
    });
    TUserConnection c;
    Configure(c, peer.Port(), 1, 1);
    const bool connected = c.Connect();
    established.set_value();
    ASSERT_TRUE(connected);
    EXPECT_EQ(c.ConnectionId(), 11);
    ASSERT_TRUE(WaitFor([&] { return !c.Connected(); })) << "the failed check did not end the connection";
    EXPECT_TRUE(c.Connect()) << c.LastErrorCode().constData();
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(c.ConnectionId(), 12);
    EXPECT_EQ(accepted, 2);
    EXPECT_TRUE(WaitFor([&] { return firstClosed.load(); })) << "the unverified session's socket stayed open";
}

// The same for a login answer: Login's result, its events and the state after the teardown agree.
TEST(ScriptedPeerSession, ALoginAnswerQueuedAsThePeerHangsUpLeavesNoLoggedInState) {
    for (int round = 0; round < 5; ++round) {
        ScriptedPeer peer([](int socket) {
            ScriptedPeer::Write(socket, WelcomeFrame(7, kTestKey));
            ScriptedPeer::ReadFrame(socket);
            ScriptedPeer::Write(socket, LoginAnswerFrame()); // and hang up at once
        });
        TUserConnection c;
        Configure(c, peer.Port(), 1, 1);
        int successes = 0, fails = 0, disconnects = 0;
        c.OnLoginSuccess = [&](TUserConnection*) { ++successes; };
        c.OnLoginFail = [&](TUserConnection*) { ++fails; };
        c.OnDisconnect = [&](TUserConnection*) { ++disconnects; };
        ASSERT_TRUE(c.Connect());
        const bool loggedIn = c.Login();
        EXPECT_EQ(successes, loggedIn ? 1 : 0) << "round " << round;
        EXPECT_EQ(fails, loggedIn ? 0 : 1) << "round " << round;
        ASSERT_TRUE(WaitFor([&] { return disconnects == 1; }, 5000));
        // Torn down: nothing of the ended session is left to raise or revive anything, also not while
        // the dispatch timer could still fire.
        ASSERT_TRUE(WaitFor([&] { return !c.TeardownPending(); }));
        PumpWait(4 * TUserConnection::kDispatchMs);
        EXPECT_EQ(c.DequeueResponse(), nullptr) << "a parcel of the ended session is still queued for dispatch";
        EXPECT_FALSE(c.LoggedIn()) << "round " << round;
        EXPECT_FALSE(c.Connected()) << "round " << round;
        EXPECT_EQ(c.SessionId(), 0) << "round " << round;
    }
}

// The session closes while Login builds its request (a long one takes a while to encipher): Login fails
// at once instead of waiting out the 15 s of a login timer that the close had already stopped.
TEST(ScriptedPeerSession, ASessionClosedWhileLoginBuildsItsRequestFailsTheLoginAtOnce) {
    std::promise<void> hangUp;
    std::shared_future<void> hangingUp = hangUp.get_future().share();
    ScriptedPeer peer([hangingUp](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(8, kTestKey));
        hangingUp.wait();
    });
    TUserConnection c;
    Configure(c, peer.Port(), 1, 1);
    ASSERT_TRUE(c.Connect());
    c.SetUserId(QByteArray(16 << 20, 'u'));
    std::thread hangUpSoon([&hangUp] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hangUp.set_value();
    });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(c.Login());
    const qint64 elapsed = clock.elapsed();
    hangUpSoon.join();
    EXPECT_LT(elapsed, 10000) << "Login waited for an answer on a closed session";
    EXPECT_EQ(c.LastErrorCode(), QByteArray("02001"));
    EXPECT_FALSE(c.LoggedIn());
}

} // namespace
