// The session against a real freightdesk-server process (or, for faults a
// good server never makes, a scripted peer) over loopback TCP.
#include "ProcessLines.h"
#include "PumpWait.h"
#include "Reconnector.h"
#include "ScriptedPeer.h"
#include "ServerProcess.h"
#include "SessionFrames.h"
#include "SocketPool.h"
#include "WaitFor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace {

const QStringList kUsers{"--user", "admin:secret", "--exclusive-user", "solo:solo-pass"};

TEST(SessionE2e, ConnectReceivesAndVerifiesTheWelcome) {
    ServerProcess server(kUsers + QStringList{"--compress-mode", "LZO"});
    TUserConnection c;
    Configure(c, server);
    int successes = 0, nab = 0;
    c.OnConnectSuccess = [&](TUserConnection*) { ++successes; };
    c.OnNABArrived = [&](TUserConnection*) { ++nab; };
    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData() << " " << c.LastErrorText().constData();
    EXPECT_TRUE(c.Connected());
    EXPECT_NE(c.ConnectionId(), 0);
    EXPECT_NE(c.PublicSessionId(), 0);
    EXPECT_EQ(c.CompressMode(), QByteArray("LZO"));
    EXPECT_EQ(c.ConnectedHost(), QByteArray("127.0.0.1"));
    EXPECT_EQ(nab, 1);
    ASSERT_TRUE(c.NodeTable().Find("china"));
    EXPECT_EQ(c.NodeTable().Find("china")->TaskPort, server.TaskPort());
    EXPECT_TRUE(c.Connect()); // already connected: success at once
    EXPECT_EQ(successes, 2);
    EXPECT_TRUE(c.Disconnect());
}

TEST(SessionE2e, AWelcomeThatFailsTheKeyCheckIsNotAConnection) {
    ServerProcess server(kUsers + QStringList{"--key", "another-transfer-key", "--send-connection-verify"});
    TUserConnection c;
    Configure(c, server);
    EXPECT_FALSE(c.Connect());
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("01009"));
    c.SetTransferKey("another-transfer-key");
    EXPECT_TRUE(c.Connect());
}

TEST(SessionE2e, LoginAcceptedAndRejected) {
    ServerProcess server(kUsers);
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
    EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }));
    EXPECT_FALSE(c.Connected());
}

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

TEST(SessionE2e, StandbyRootNodeTakesOverWhenTheRootIsDown) {
    ServerProcess standby(kUsers, "127.0.0.2");
    TUserConnection c;
    Configure(c, standby.MessagePort(), standby.TaskPort(), standby.AddressingPort(), "127.0.0.3");
    c.SetStandbyRootNodeAddress("127.0.0.2");
    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData();
    EXPECT_EQ(c.ConnectedHost(), QByteArray("127.0.0.2"));
}

TEST(SessionE2e, AUserNodeIsFoundThroughTheRootsAddressingPort) {
    ServerProcess edge(QStringList{"--node", "edge#china"} + kUsers);
    const QString peer = QString("edge#china=127.0.0.1:%1:%2").arg(edge.MessagePort()).arg(edge.TaskPort());
    ServerProcess root(kUsers + QStringList{"--peer", peer});
    TUserConnection c;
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
    ASSERT_TRUE(rootSession.ResolveNode("EDGE#china", address, msg, task, web, ws));
    EXPECT_EQ(task, edge.TaskPort());
    // A node the root does not know is asked for, and refused.
    EXPECT_FALSE(rootSession.ResolveNode("ghost#china", address, msg, task, web, ws));
}

TEST(SessionE2e, NodePushesChangeTheTableAndReachTheHook) {
    ServerProcess server(kUsers);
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
    fields.close();
    EXPECT_EQ(server.Control({"push", "--response-id", "6", "--fields-json", fields.fileName()}).trimmed(),
              QByteArray(R"({"delivered":1})"));
    ASSERT_TRUE(WaitFor([&] { return !from.isEmpty(); }));
    EXPECT_EQ(from, QByteArray("system@china"));
    ASSERT_TRUE(c.NodeTable().Find("new#china"));
    EXPECT_EQ(c.NodeTable().Find("new#china")->TaskPort, 7771);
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
    PumpWait(200);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(c.ConnectionId(), 0);
}

TEST(SessionE2e, HeartbeatsAndLoadQueriesLeaveOnTheirCadence) {
    ServerProcess server(kUsers);
    TUserConnection c;
    Configure(c, server);
    c.SetUserHeartbeatInterval(15);
    c.SetBalanceQueryEnabled(true);
    c.SetBalanceQueryInterval(1);
    std::atomic<int> sent{0}, loadStarts{0};
    int ok = 0, loadEnds = 0;
    c.OnHeartbeatSent = [&](TUserConnection*) { ++sent; };
    c.OnHeartbeatOk = [&](TUserConnection*) { ++ok; };
    c.OnLoadQueryStart = [&](TUserConnection*) { ++loadStarts; };
    c.OnLoadQueryEnd = [&](TUserConnection*) { ++loadEnds; };
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Login());
    EXPECT_TRUE(WaitFor([&] { return ok >= 1 && loadEnds >= 1; }));
    EXPECT_GE(sent, 1);
    EXPECT_GE(loadStarts, 1);
    const auto load = c.LoadTable();
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0].NodeId, QByteArray("china"));
    EXPECT_EQ(load[0].TaskPort, server.TaskPort());
}

TEST(SessionE2e, WithoutLoginTheTimerAsksForConnectionInfo) {
    ServerProcess server(kUsers);
    TUserConnection c;
    Configure(c, server);
    std::atomic<int> sent{0};
    int nab = 0;
    c.OnHeartbeatSent = [&](TUserConnection*) { ++sent; };
    c.OnNABArrived = [&](TUserConnection*) { ++nab; };
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(nab, 1);
    EXPECT_TRUE(WaitFor([&] { return nab >= 2; })); // the answer comes as a second welcome
    EXPECT_EQ(sent, 0);
}

TEST(SessionE2e, DisconnectAndPeerResetEndTheSessionOnce) {
    ServerProcess server(kUsers);
    TUserConnection c;
    Configure(c, server);
    int disconnects = 0;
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
    server.Kill();
    EXPECT_TRUE(WaitFor([&] { return disconnects == 2; }));
    PumpWait(300);
    EXPECT_EQ(disconnects, 2);
    EXPECT_FALSE(c.LoggedIn());
}

TEST(SessionE2e, ANewLoginOfAnExclusiveUserSupplantsTheOlderSession) {
    ServerProcess server(kUsers);
    TUserConnection first, second;
    for (TUserConnection* c : {&first, &second}) {
        Configure(*c, server);
        c->SetUserId("solo");
        c->SetUserPassword("solo-pass");
    }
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
    PumpWait(500);
    EXPECT_EQ(supplanted, 0);
    EXPECT_TRUE(a.LoggedIn());
}

TEST(SessionE2e, TasksCarryTheEnvelopeAndFailWithTheSessionDown) {
    ServerProcess server(kUsers);
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect());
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

    TTaskIdentity stranger = c.TaskIdentity();
    stranger.UserPassword = "guess";
    std::tie(ran, answer) = ask(9000, stranger);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(answer->GetBoolean("ProcessResult"));
    EXPECT_EQ(answer->GetCipherString("ErrorText"), QByteArray("Request not authenticated."));

    ASSERT_TRUE(c.Login());
    std::tie(ran, answer) = ask(12345, c.TaskIdentity()); // with the session id
    ASSERT_TRUE(ran);
    EXPECT_FALSE(answer->GetBoolean("ProcessResult"));
    EXPECT_EQ(answer->GetCipherString("ErrorText"), QByteArray("Unknown task 12345."));

    ASSERT_TRUE(c.Disconnect());
    c.SetUserNodeAddress("127.0.0.1");
    const int openBefore = TaskSocketPool().OpenCount();
    std::tie(ran, answer) = ask(9000, c.TaskIdentity());
    EXPECT_FALSE(ran); // the exchange stops at once: the session is down
    EXPECT_LE(TaskSocketPool().OpenCount(), openBefore);
}

TEST(ServerE2e, AMalformedFrameClosesOnlyItsConnection) {
    ServerProcess server(kUsers);
    TUserConnection c;
    Configure(c, server);
    ASSERT_TRUE(c.Connect());
    for (const QByteArray& junk : {QByteArray("hello world, no length line here"), QByteArray("99999999999\r")}) {
        QProcess nc;
        QByteArray response;
        EXPECT_FALSE(RunTaskAt("127.0.0.1", server.TaskPort(), junk, response, 2));
    }
    EXPECT_TRUE(server.Running());
    PumpWait(200);
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(server.Terminate(), 0); // SIGTERM stops it cleanly
}

TEST(CliE2e, ConnectAndListenAgainstTheServer) {
    ServerProcess server(kUsers);
    const QStringList settings{"--host",      "127.0.0.1",
                               "--node",      "china",
                               "--msg-port",  QString::number(server.MessagePort()),
                               "--task-port", QString::number(server.TaskPort()),
                               "--addr-port", QString::number(server.AddressingPort()),
                               "--user",      "admin",
                               "--password",  "secret"};
    QProcess connect;
    connect.start(FD_CLI_PATH, QStringList{"connect", "--login"} + settings);
    ASSERT_TRUE(connect.waitForFinished(30000));
    EXPECT_EQ(connect.exitCode(), 0);
    const QByteArray shown = connect.readAllStandardOutput();
    EXPECT_TRUE(shown.contains(R"("loggedIn":true)")) << shown.constData();
    QProcess counted;
    counted.start(FD_CLI_PATH, QStringList{"connect", "--counters"} + settings);
    ASSERT_TRUE(counted.waitForFinished(30000));
    EXPECT_TRUE(counted.readAllStandardOutput().contains(R"("counters":{"framesRefusedLineTooLong":0,)"));
    EXPECT_TRUE(shown.contains(R"("taskPort":)" + QByteArray::number(server.TaskPort())));

    QProcess listen;
    listen.start(FD_CLI_PATH, QStringList{"listen", "--login"} + settings);
    ASSERT_TRUE(WaitFor(
        [&] {
            return server
                .Control({"push-news", "--title", "运价", "--title-url", "http://a/1", "--text", "news", "--text-url",
                          "http://a/2"})
                .contains(R"("delivered":1)");
        },
        15000));
    // Pushes made before the listener had logged in were kept for it and come as backup ids first.
    QByteArray line;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (!listen.canReadLine())
                listen.waitForReadyRead(100);
            while (listen.canReadLine() && !line.contains("OnAllConnectionsMessage"))
                line = listen.readLine();
            return line.contains("OnAllConnectionsMessage");
        },
        15000));
    EXPECT_TRUE(line.contains("运价")) << line.constData();
    EXPECT_TRUE(line.contains(R"("fromId":"system@china")")) << line.constData();
    server.Kill(); // the session ends: listen exits 1 with the error object and a code of its own
    ASSERT_TRUE(listen.waitForFinished(15000));
    EXPECT_EQ(listen.exitCode(), 1);
    const QByteArray ended = listen.readAll();
    EXPECT_TRUE(ended.contains(R"({"error":{"code":"09001","text":"The session ended: the connection to 127.0.0.1:)" +
                               QByteArray::number(server.MessagePort()) + R"( closed."}})"))
        << ended.constData();
}

// The server is killed five times under a listening client: each time the client reports the loss
// once, recovers the session when the server is back, and the next push arrives.
TEST(CliE2e, ListenWithReconnectRecoversAcrossServerKills) {
    QTemporaryDir data;
    const QStringList serverArgs = kUsers + ServerProcess::PortsForRestarts() + QStringList{"--data", data.path()};
    auto server = std::make_unique<ServerProcess>(serverArgs);
    const QStringList settings{"--host",      "127.0.0.1",
                               "--node",      "china",
                               "--msg-port",  QString::number(server->MessagePort()),
                               "--task-port", QString::number(server->TaskPort()),
                               "--addr-port", QString::number(server->AddressingPort()),
                               "--user",      "admin",
                               "--password",  "secret"};
    QProcess listen;
    listen.start(FD_CLI_PATH, QStringList{"listen", "--login", "--reconnect", "--retry-interval", "200"} + settings);
    ProcessLines lines(listen);
    const auto next = [&lines](const QByteArray& what) { return lines.Next(what); };
    auto pushArrives = [&](int cycle) {
        const QByteArray title = "cycle " + QByteArray::number(cycle);
        EXPECT_TRUE(WaitFor(
            [&] {
                return server
                    ->Control({"push-news", "--title", title, "--title-url", "u", "--text", "t", "--text-url", "v"})
                    .contains(R"("delivered":1)");
            },
            15000));
        EXPECT_TRUE(next("OnAllConnectionsMessage").contains(title)) << cycle;
    };
    pushArrives(0);
    for (int cycle = 1; cycle <= 5; ++cycle) {
        server->Kill();
        ASSERT_TRUE(next(R"("event":"OnDisconnect")").contains(" closed.")) << cycle;
        server = std::make_unique<ServerProcess>(serverArgs);
        ASSERT_TRUE(server->Running());
        // A try that came before the server was back fails and is tried again.
        const QByteArray relogin = next(R"("event":"OnReloginSuccess")");
        ASSERT_FALSE(relogin.isEmpty()) << cycle;
        EXPECT_TRUE(relogin.contains(R"("loggedIn":true)"));
        pushArrives(cycle);
    }
    EXPECT_EQ(lines.Count(R"("event":"OnDisconnect")"), 5) << "each loss is reported once";
    EXPECT_EQ(listen.state(), QProcess::Running) << "listen stays up";
    listen.terminate();
    EXPECT_TRUE(listen.waitForFinished(10000));
    EXPECT_EQ(listen.exitCode(), 0);
}

// A password kept off the command line, where every user of the machine could read it.
TEST(CliE2e, APasswordFromAFileOrTheEnvironmentLogsIn) {
    ServerProcess server(kUsers);
    QTemporaryDir folder;
    const QStringList settings{"connect",     "--login",
                               "--host",      "127.0.0.1",
                               "--node",      "china",
                               "--msg-port",  QString::number(server.MessagePort()),
                               "--task-port", QString::number(server.TaskPort()),
                               "--addr-port", QString::number(server.AddressingPort()),
                               "--user",      "admin"};
    auto file = [&](const QByteArray& content) {
        const QString path = folder.filePath(QString::number(qHash(content)));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return path;
    };
    const struct {
        QStringList args;
        const char* environment; // FD_PASSWORD, or null
        bool loggedIn;
    } cases[] = {
        {{"--password-file", file("secret\n")}, nullptr, true},
        {{"--password-file", file("secret\r\nsecond line")}, nullptr, true},
        {{"--password-file", file("wrong\n")}, nullptr, false},
        {{}, "secret", true},
        {{}, "wrong", false},
        {{"--password-file", file("secret")}, "wrong", true}, // the file is the more precise source
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString() + " FD_PASSWORD=" + (c.environment ? c.environment : "-"));
        QProcess cli;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("FD_PASSWORD");
        if (c.environment)
            environment.insert("FD_PASSWORD", c.environment);
        cli.setProcessEnvironment(environment);
        cli.start(FD_CLI_PATH, settings + c.args);
        ASSERT_TRUE(cli.waitForFinished(30000));
        const QByteArray shown = cli.readAllStandardOutput();
        EXPECT_EQ(cli.exitCode(), c.loggedIn ? 0 : 1) << shown.constData();
        EXPECT_EQ(shown.contains(R"("loggedIn":true)"), c.loggedIn) << shown.constData();
    }
}

// ---- faults found by review: each of these failed before it was mended ----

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
    PumpWait(200);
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
        PumpWait(200);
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

// A root whose welcome fails the key check gives way to the standby root: the attempt neither
// hangs nor is undone by the teardown of the rejected session.
TEST(SessionE2e, AStandbyAttemptAfterARejectedWelcomeNeitherHangsNorIsUndone) {
    ServerProcess standby(kUsers, "127.0.0.2");
    const QStringList samePort{"--msg-port", QString::number(standby.MessagePort())};
    ServerProcess root(kUsers + QStringList{"--key", "another-transfer-key", "--send-connection-verify"} + samePort,
                       "127.0.0.3");
    TUserConnection c;
    Configure(c, standby.MessagePort(), standby.TaskPort(), root.AddressingPort(), "127.0.0.3");
    c.SetStandbyRootNodeAddress("127.0.0.2");
    int disconnects = 0;
    c.OnDisconnect = [&](TUserConnection*) { ++disconnects; };
    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData();
    EXPECT_EQ(c.ConnectedHost(), QByteArray("127.0.0.2"));
    PumpWait(300); // any teardown still due for the rejected session has run by now
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(disconnects, 0) << "the rejected session was torn down before the standby attempt began";
    EXPECT_TRUE(c.Login()) << c.LastErrorText().constData();
}

} // namespace
