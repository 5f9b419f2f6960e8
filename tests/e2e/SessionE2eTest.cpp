// The session against a real freightdesk-server process over loopback TCP.
#include "PumpWait.h"
#include "ServerProcess.h"
#include "SessionFrames.h"
#include "SocketPool.h"
#include "WaitFor.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The first account is what Configure leaves a connection with. The second is started as
// exclusive, so a later login as "solo" pushes out the earlier one, while several sessions can be
// logged in as "admin" side by side. Tests append their own server options to this list.
const QStringList kSessionUsers{"--user", "admin:secret", "--exclusive-user", "solo:solo-pass"};

TEST(SessionE2e, ConnectReceivesAndVerifiesTheWelcome) {
    ServerProcess server(kSessionUsers + QStringList{"--compress-mode", "LZO"});
    TUserConnection c;
    Configure(c, server);
    int successes = 0, nab = 0;
    c.OnConnectSuccess = [&](TUserConnection*) { ++successes; };
    c.OnNABArrived = [&](TUserConnection*) { ++nab; };
    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData() << " " << c.LastErrorText().constData();
    EXPECT_TRUE(c.Connected());
    // Both ids come with the welcome; zero stands for no session, which is also what ConnectionId
    // returns to after a disconnect.
    EXPECT_NE(c.ConnectionId(), 0);
    EXPECT_NE(c.PublicSessionId(), 0);
    EXPECT_EQ(c.CompressMode(), QByteArray("LZO"));
    EXPECT_EQ(c.ConnectedHost(), QByteArray("127.0.0.1"));
    // Read without any wait, so the welcome must have been handled before Connect returns.
    EXPECT_EQ(nab, 1);
    ASSERT_TRUE(c.NodeTable().Find("china"));
    // The welcome also fills the node table. The port is compared with what the running server
    // reports, so the entry must come from that server.
    EXPECT_EQ(c.NodeTable().Find("china")->TaskPort, server.TaskPort());
    EXPECT_TRUE(c.Connect()); // already connected: success at once
    // One success from the real connect and one from the repeated call: the hook is raised for a
    // connection that was already open too.
    EXPECT_EQ(successes, 2);
    EXPECT_TRUE(c.Disconnect());
}

TEST(SessionE2e, AWelcomeThatFailsTheKeyCheckIsNotAConnection) {
    // The server is started with a transfer key different from the one Configure gives the client,
    // so the TCP connection can succeed while the welcome still fails its check.
    ServerProcess server(kSessionUsers + QStringList{"--key", "another-transfer-key", "--send-connection-verify"});
    TUserConnection c;
    Configure(c, server);
    EXPECT_FALSE(c.Connect());
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("01009"));
    // Only the key changes between the two attempts. The second success shows that the key alone
    // caused the refusal, and that a failed Connect leaves the component fit for another try.
    c.SetTransferKey("another-transfer-key");
    EXPECT_TRUE(c.Connect());
}

TEST(SessionE2e, LoginAcceptedAndRejected) {
    ServerProcess server(kSessionUsers);
    {
        TUserConnection c;
        Configure(c, server);
        ASSERT_TRUE(c.Connect());
        ASSERT_TRUE(c.Login());
        EXPECT_TRUE(c.LoggedIn());
        EXPECT_NE(c.SessionId(), 0);
        EXPECT_EQ(c.UserName(), QByteArray("admin"));
        EXPECT_EQ(c.UserType(), 1);
        EXPECT_TRUE(c.Login()); // logged in already
    }
    // The accepted session went out of scope with the block above, so the counters below belong to
    // this connection alone.
    TUserConnection c;
    Configure(c, server);
    c.SetUserPassword("wrong");
    int fails = 0, disconnects = 0;
    c.OnLoginFail = [&](TUserConnection*) { ++fails; };
    c.OnDisconnect = [&](TUserConnection*) { ++disconnects; };
    ASSERT_TRUE(c.Connect());
    EXPECT_FALSE(c.Login());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("01001"));
    EXPECT_EQ(c.LastErrorText(), QByteArray("Invalid user id or password."));
    EXPECT_EQ(fails, 1);
    // The failure hook has already run when Login returns, but the disconnect that follows a
    // refused login may come later, so it is waited for before Connected is checked.
    EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }));
    EXPECT_FALSE(c.Connected());
}

TEST(SessionE2e, StandbyRootNodeTakesOverWhenTheRootIsDown) {
    ServerProcess standby(kSessionUsers, "127.0.0.2");
    TUserConnection c;
    Configure(c, standby.MessagePort(), standby.TaskPort(), standby.AddressingPort(), "127.0.0.3");
    c.SetStandbyRootNodeAddress("127.0.0.2");
    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData();
    EXPECT_EQ(c.ConnectedHost(), QByteArray("127.0.0.2"));
}

TEST(SessionE2e, AUserNodeIsFoundThroughTheRootsAddressingPort) {
    // The edge node has to start first, since its ports go into the peer entry that the root gets
    // on its command line.
    ServerProcess edge(QStringList{"--node", "edge#china"} + kSessionUsers);
    const QString peer = QString("edge#china=127.0.0.1:%1:%2").arg(edge.MessagePort()).arg(edge.TaskPort());
    ServerProcess root(kSessionUsers + QStringList{"--peer", peer});
    TUserConnection c;
    // The two literal ports belong to neither server as far as the test knows. The root's
    // addressing port is the only real one given, so the edge node's message port has to be
    // learned by asking there.
    Configure(c, 5882, 5881, root.AddressingPort());
    c.SetUserNodeId("edge#china");
    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData();
    EXPECT_EQ(c.UserNodeAddress(), QByteArray("127.0.0.1"));
    EXPECT_EQ(c.UserNodeMsgPort(), edge.MessagePort());
    ASSERT_TRUE(c.Login()) << c.LastErrorText().constData();

    // Another node named in the root's list resolves without asking: its address is known.
    TUserConnection rootSession;
    Configure(rootSession, root);
    ASSERT_TRUE(rootSession.Connect());
    QByteArray address;
    int msg, task, web, ws;
    // The node was registered as "edge#china"; the capitals check that the lookup ignores case.
    ASSERT_TRUE(rootSession.ResolveNode("EDGE#china", address, msg, task, web, ws));
    EXPECT_EQ(task, edge.TaskPort());
    // A node the root does not know is asked for, and refused.
    EXPECT_FALSE(rootSession.ResolveNode("ghost#china", address, msg, task, web, ws));
}

TEST(SessionE2e, NodePushesChangeTheTableAndReachTheHook) {
    ServerProcess server(kSessionUsers);
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect() && c.Login()); // what goes to everyone goes to users that logged in
    QByteArray from;
    c.OnMessageArrived = [&](TMwParcel&, const QByteArray& fromId) { from = fromId; };
    QTemporaryDir dir;
    QFile fields(dir.filePath("node.json"));
    ASSERT_TRUE(fields.open(QIODevice::WriteOnly));
    fields.write(R"({"fields":[{"name":"NodeId","cipher":"new#china"},{"name":"NodeAddress","cipher":"10.2.3.4"},)"
                 R"({"name":"NodeTaskPort","type":6,"value":7771}]})");
    // Closing flushes the buffered text to disk. The control command is handed only the file's
    // path, so without this it could read an empty or partial file.
    fields.close();
    // One delivery is expected because this test has one logged-in session.
    EXPECT_EQ(server.Control({"push", "--response-id", "6", "--fields-json", fields.fileName()}).trimmed(),
              QByteArray(R"({"delivered":1})"));
    ASSERT_TRUE(WaitFor([&] { return !from.isEmpty(); }));
    EXPECT_EQ(from, QByteArray("system@china"));
    // Checked as soon as the hook has been seen, so a node push must update the table no later
    // than it is passed on to the hook.
    ASSERT_TRUE(c.NodeTable().Find("new#china"));
    EXPECT_EQ(c.NodeTable().Find("new#china")->TaskPort, 7771);
}

TEST(SessionE2e, HeartbeatsAndLoadQueriesLeaveOnTheirCadence) {
    ServerProcess server(kSessionUsers);
    TUserConnection c;
    Configure(c, server);
    c.SetUserHeartbeatInterval(15);
    c.SetBalanceQueryEnabled(true);
    c.SetBalanceQueryInterval(1);
    // These two counters are atomic so that their hooks may run on another thread while the test
    // reads them. The plain counters below rely on their hooks running on the test thread while it
    // waits.
    std::atomic<int> sent{0}, loadStarts{0};
    int ok = 0, loadEnds = 0;
    c.OnHeartbeatSent = [&](TUserConnection*) { ++sent; };
    c.OnHeartbeatOk = [&](TUserConnection*) { ++ok; };
    c.OnLoadQueryStart = [&](TUserConnection*) { ++loadStarts; };
    c.OnLoadQueryEnd = [&](TUserConnection*) { ++loadEnds; };
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Login());
    // Waiting for the answers is enough: a heartbeat answer or a finished query implies an earlier
    // start, so the two start counters can be checked right after without a wait of their own.
    EXPECT_TRUE(WaitFor([&] { return ok >= 1 && loadEnds >= 1; }));
    EXPECT_GE(sent, 1);
    EXPECT_GE(loadStarts, 1);
    const auto load = c.LoadTable();
    // Has to be an assertion that stops the test, since the lines below index the first entry.
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0].NodeId, QByteArray("china"));
    EXPECT_EQ(load[0].TaskPort, server.TaskPort());
}

TEST(SessionE2e, WithoutLoginTheTimerAsksForConnectionInfo) {
    ServerProcess server(kSessionUsers);
    TUserConnection c;
    Configure(c, server);
    std::atomic<int> sent{0};
    int nab = 0;
    c.OnHeartbeatSent = [&](TUserConnection*) { ++sent; };
    c.OnNABArrived = [&](TUserConnection*) { ++nab; };
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(nab, 1);
    EXPECT_TRUE(WaitFor([&] { return nab >= 2; })); // the answer comes as a second welcome
    // The second welcome proves that the timer has run, so zero here means that it sent no
    // heartbeat, not that it never fired.
    EXPECT_EQ(sent, 0);
}

TEST(SessionE2e, DisconnectAndPeerResetEndTheSessionOnce) {
    ServerProcess server(kSessionUsers);
    TUserConnection c;
    Configure(c, server);
    int disconnects = 0;
    // The checks inside the hook fix an order: pending requests and the node table are already
    // cleared when the event is raised. They run for both endings below, the requested one and the
    // lost server.
    c.OnDisconnect = [&](TUserConnection* sender) {
        ++disconnects;
        EXPECT_EQ(sender->PendingRequests(), 0);
        EXPECT_TRUE(sender->NodeTable().Snapshot().empty());
    };
    ASSERT_TRUE(c.Connect());
    EXPECT_TRUE(c.Disconnect());
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.ConnectionId(), 0);
    EXPECT_TRUE(c.Disconnect()); // not connected: at once, nothing raised
    EXPECT_EQ(disconnects, 1);

    ASSERT_TRUE(c.Connect()); // the same component opens a new session
    ASSERT_TRUE(c.Login());
    // The server process goes away without the client asking for a disconnect, so the session has
    // to notice the loss by itself and raise the event.
    server.Kill();
    EXPECT_TRUE(WaitFor([&] { return disconnects == 2; }));
    // Once the ended session is torn down, nothing of it is left to raise a second event, also not
    // while the dispatch timer could still fire.
    ASSERT_TRUE(WaitFor([&] { return !c.TeardownPending(); }));
    PumpWait(4 * TUserConnection::kDispatchMs);
    EXPECT_EQ(disconnects, 2);
    EXPECT_FALSE(c.LoggedIn());
}

TEST(SessionE2e, ANewLoginOfAnExclusiveUserSupplantsTheOlderSession) {
    ServerProcess server(kSessionUsers);
    TUserConnection first, second;
    for (TUserConnection* c : {&first, &second}) {
        Configure(*c, server);
        c->SetUserId("solo");
        c->SetUserPassword("solo-pass");
    }
    // Names are collected instead of counts because the sequence matters: the user must hear of
    // being supplanted before the disconnect.
    QStringList order;
    first.OnUserSupplant = [&](TUserConnection*) { order << "supplant"; };
    first.OnDisconnect = [&](TUserConnection*) { order << "disconnect"; };
    ASSERT_TRUE(first.Connect() && first.Login());
    ASSERT_TRUE(second.Connect() && second.Login());
    EXPECT_TRUE(WaitFor([&] { return order.size() == 2; }));
    EXPECT_EQ(order, QStringList({"supplant", "disconnect"}));
    EXPECT_TRUE(second.LoggedIn());

    // The shared account never supplants.
    TUserConnection a, b;
    Configure(a, server);
    Configure(b, server);
    int supplanted = 0;
    a.OnUserSupplant = [&](TUserConnection*) { ++supplanted; };
    ASSERT_TRUE(a.Connect() && a.Login() && b.Connect() && b.Login());
    // An event that must not happen cannot be waited for, so the test gives it half a second to
    // show up.
    PumpWait(500);
    EXPECT_EQ(supplanted, 0);
    EXPECT_TRUE(a.LoggedIn());
}

TEST(SessionE2e, TasksCarryTheEnvelopeAndFailWithTheSessionDown) {
    ServerProcess server(kSessionUsers);
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect());
    // Sends one task and returns whether the exchange ran, together with the parsed answer. The
    // answer is parsed even when the exchange failed, so callers check the flag before they read
    // any field from it.
    auto ask = [&](int taskId, const TTaskIdentity& identity) {
        auto request = c.NewParcel();
        PutTaskEnvelope(*request, identity, "china", taskId);
        request->PutRawString("Echo", "ping");
        QByteArray response;
        const bool ran = RunTask(&c, "china", *request, response, 5);
        auto answer = c.NewParcel();
        answer->LoadFromBytes(response);
        return std::make_pair(ran, std::move(answer));
    };
    auto [ran, answer] = ask(9000, c.TaskIdentity()); // administrator fields before login
    ASSERT_TRUE(ran);
    EXPECT_TRUE(answer->GetBoolean("ProcessResult"));
    EXPECT_EQ(answer->GetRawString("Echo"), QByteArray("ping"));

    // A copy that differs in the password only, so the refusal can come from nothing else. The
    // exchange itself still counts as run: a refusal is reported in ProcessResult, not in the
    // return value of RunTask.
    TTaskIdentity stranger = c.TaskIdentity();
    stranger.UserPassword = "guess";
    std::tie(ran, answer) = ask(9000, stranger);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(answer->GetBoolean("ProcessResult"));
    EXPECT_EQ(answer->GetCipherString("ErrorText"), QByteArray("Request not authenticated."));

    ASSERT_TRUE(c.Login());
    // The unknown task number tells two refusals apart: the error names the task instead of the
    // authentication, so the identity taken after login was accepted.
    std::tie(ran, answer) = ask(12345, c.TaskIdentity()); // with the session id
    ASSERT_TRUE(ran);
    EXPECT_FALSE(answer->GetBoolean("ProcessResult"));
    EXPECT_EQ(answer->GetCipherString("ErrorText"), QByteArray("Unknown task 12345."));

    ASSERT_TRUE(c.Disconnect());
    // Set by hand after the disconnect so that the request still has a node address to go to, and
    // the failure comes from the session being down.
    c.SetUserNodeAddress("127.0.0.1");
    const int openBefore = TaskSocketPool().OpenCount();
    std::tie(ran, answer) = ask(9000, c.TaskIdentity());
    EXPECT_FALSE(ran); // the exchange stops at once: the session is down
    // At most, not equal: the pool may drop a socket meanwhile, but the failed exchange must not
    // leave an extra one open.
    EXPECT_LE(TaskSocketPool().OpenCount(), openBefore);
}

// A root whose welcome fails the key check gives way to the standby root: the attempt neither
// hangs nor is undone by the teardown of the rejected session.
TEST(SessionE2e, AStandbyAttemptAfterARejectedWelcomeNeitherHangsNorIsUndone) {
    ServerProcess standby(kSessionUsers, "127.0.0.2");
    // The client tries both roots on one message port, so the root is made to listen on the port
    // the standby already got. This works because the two servers use different loopback
    // addresses.
    const QStringList samePort{"--msg-port", QString::number(standby.MessagePort())};
    ServerProcess root(kSessionUsers + QStringList{"--key", "another-transfer-key", "--send-connection-verify"} +
                           samePort,
                       "127.0.0.3");
    TUserConnection c;
    Configure(c, standby.MessagePort(), standby.TaskPort(), root.AddressingPort(), "127.0.0.3");
    c.SetStandbyRootNodeAddress("127.0.0.2");
    int disconnects = 0;
    c.OnDisconnect = [&](TUserConnection*) { ++disconnects; };
    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData();
    EXPECT_EQ(c.ConnectedHost(), QByteArray("127.0.0.2"));
    // The rejected session's teardown, if one is still due, runs on this thread's timer.
    ASSERT_TRUE(WaitFor([&] { return !c.TeardownPending(); }, 5000));
    // Checked after the teardown has finished, so a late cleanup of the rejected session that also
    // closed the new one would show here.
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(disconnects, 0) << "the rejected session was torn down before the standby attempt began";
    // A login needs a full exchange with the standby, which proves that the new session works and
    // is not merely marked as connected.
    EXPECT_TRUE(c.Login()) << c.LastErrorText().constData();
}

} // namespace
