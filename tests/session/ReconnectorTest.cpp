// The reconnector's own rules, against peers that refuse or never answer.
#include "Reconnector.h"
#include "PendingConnectPort.h"
#include "PumpWait.h"
#include "ScriptedPeer.h"
#include "SessionDiagnostics.h"
#include "WaitFor.h"

#include <QTimer>
#include <gtest/gtest.h>

namespace {

void PointAt(TUserConnection& c, int msgPort) {
    c.SetRootNodeId("china");
    c.SetRootNodeAddress("127.0.0.1");
    c.SetUserNodeId("china");
    c.SetUserNodeMsgPort(msgPort);
}

TEST(Reconnector, AStopDuringARecoveryStaysStopped) {
    TUserConnection c;
    PointAt(c, 1); // nothing listens: every recovery fails
    TReconnector reconnector;
    reconnector.SetUserConn(&c);
    reconnector.SetRetryInterval(50);
    int asked = 0, failures = 0;
    reconnector.OnNeedReconnect = [&](TReconnector* sender, bool&, bool&) {
        ++asked;
        sender->Stop(); // the program is leaving
    };
    reconnector.OnReconnectFail = [&](TReconnector*) { ++failures; };
    reconnector.Start();
    ASSERT_TRUE(WaitFor([&] { return failures == 1; }));
    PumpWait(500);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(reconnector.Watching());
}

// The watched connection goes away while its Connect is still waiting for a welcome.
TEST(Reconnector, TheConnectionMayBeDestroyedDuringARecovery) {
    ScriptedPeer silent([](int socket) { ScriptedPeer::WaitClosed(socket, 20000); });
    auto* c = new TUserConnection;
    PointAt(*c, silent.Port());
    TReconnector reconnector;
    reconnector.SetUserConn(c);
    reconnector.SetRetryInterval(50);
    int reconnectFails = 0, reloginFails = 0;
    reconnector.OnReconnectFail = [&](TReconnector*) { ++reconnectFails; };
    reconnector.OnReloginFail = [&](TReconnector*) { ++reloginFails; };
    reconnector.OnNeedReconnect = [&](TReconnector*, bool&, bool&) { QTimer::singleShot(300, [c] { delete c; }); };
    reconnector.Start();
    ASSERT_TRUE(WaitFor([&] { return reconnector.UserConn() == nullptr; }));
    PumpWait(300);
    EXPECT_EQ(reconnector.UserConn(), nullptr);
    EXPECT_LE(reconnectFails, 1);
    EXPECT_EQ(reloginFails, 0) << "no relogin on a connection that is gone";
}

// The program's own Connect runs on the main thread, and the reconnector's timer comes due while it
// waits for its socket to open (it runs the thread's events meanwhile): the reconnector leaves it alone,
// neither asking whether to reconnect nor starting a Connect of its own that would be refused and
// overwrite the error.
TEST(Reconnector, ATickDuringAConnectUnderWayLeavesItAlone) {
    PendingConnectPort pending;
    TUserConnection c;
    PointAt(c, pending.Port());
    TReconnector reconnector;
    reconnector.SetUserConn(&c);
    reconnector.SetRetryInterval(20);
    int asked = 0;
    reconnector.OnNeedReconnect = [&](TReconnector*, bool&, bool&) { ++asked; };
    const uint64_t attemptsBefore = CounterValue(TSessionCounter::ReconnectAttempts);
    reconnector.Start();
    QTimer::singleShot(500, &c, [&c] { c.Disconnect(); }); // many ticks later
    EXPECT_FALSE(c.Connect());
    reconnector.Stop();
    EXPECT_EQ(c.LastErrorCode(), QByteArray("01003")) << "the Connect's own failure";
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(CounterValue(TSessionCounter::ReconnectAttempts), attemptsBefore);
}

} // namespace
