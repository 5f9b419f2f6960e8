// The reconnector's own rules, against peers that refuse or never answer.
#include "Reconnector.h"
#include "PumpWait.h"
#include "ScriptedPeer.h"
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

} // namespace
