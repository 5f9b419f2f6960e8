// freightdesk-cli against a real freightdesk-server process: connect, listen and its recovery,
// and the ways a password reaches it.
#include "ProcessLines.h"
#include "ServerProcess.h"
#include "WaitFor.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

const QStringList kCliUsers{"--user", "admin:secret", "--exclusive-user", "solo:solo-pass"};

TEST(CliE2e, ConnectAndListenAgainstTheServer) {
    ServerProcess server(kCliUsers);
    const QStringList settings = server.CliSettings() + QStringList{"--user", "admin", "--password", "secret"};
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
    const QStringList serverArgs = kCliUsers + ServerProcess::PortsForRestarts() + QStringList{"--data", data.path()};
    auto server = std::make_unique<ServerProcess>(serverArgs);
    const QStringList settings = server->CliSettings() + QStringList{"--user", "admin", "--password", "secret"};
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
    ServerProcess server(kCliUsers);
    QTemporaryDir folder;
    const QStringList settings =
        QStringList{"connect", "--login"} + server.CliSettings() + QStringList{"--user", "admin"};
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

} // namespace
