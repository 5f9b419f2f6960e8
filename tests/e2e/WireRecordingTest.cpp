// The bytes of a whole session, both ways, compared with a recording kept in
// golden/: what the client sends and what the node answers must not change
// when the code behind them does. A node with a fixed id seed makes the run
// reproducible; the ports it picked are masked, as they differ between runs.
// FD_RECORD_GOLDEN=DIR writes a new recording there instead of comparing.
#include "DbAccessor.h"
#include "InProcessServer.h"
#include "MsgReceiver.h"
#include "RecordingProxy.h"
#include "RemoteIniFile.h"
#include "UserConnection.h"
#include "WaitFor.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <gtest/gtest.h>

namespace {

// Replaces each port's decimal text and its 32-bit little-endian form with marks of the same length.
QByteArray MaskPorts(QByteArray bytes, const std::vector<int>& ports) {
    char mark = 'A';
    for (int port : ports) {
        const QByteArray text = QByteArray::number(port);
        bytes.replace(text, QByteArray(text.size(), mark));
        char binary[4];
        qToLittleEndian<qint32>(port, binary);
        bytes.replace(QByteArray(binary, 4), QByteArray(4, mark));
        ++mark;
    }
    return bytes;
}

TEST(WireRecording, ASessionSendsAndReceivesTheRecordedBytes) {
    TServerConfig config;
    config.AddressingPort = config.MessagePort = config.TaskPort = 0;
    config.Users["admin"] = {"secret", false};
    config.Peers.push_back({"edge#china", "edge", 1, "10.1.2.3", 7001, 7002, 7003, 7004});
    config.IdSeed = 20261213;
    config.SendConnectionVerify = true;                 // as when the recording was made
    config.DatabasePolicies["hlx"] = TSqlPolicy::All(); // the recorded session makes a table of its own
    config.Quiet = true;
    InProcessServer server(config);
    QDir(server.Config().DataDir).mkpath("upgradefiles");
    QFile ini(server.Config().DataDir + "/upgradefiles/kvrupgrade.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[ver]\nvernumber=1.3\n");
    ini.close();

    RecordingProxy addressing(server.AddressingPort()), messages(server.MessagePort()), tasks(server.TaskPort());
    const auto configure = [&](TUserConnection& c, int addressingPort, int msgPort) {
        c.SetRootNodeId("china");
        c.SetRootNodeAddress("127.0.0.1");
        c.SetUserNodeId("china");
        c.SetRootNodeAddressingPort(addressingPort);
        c.SetUserNodeMsgPort(msgPort);
        c.SetUserNodeTaskPort(tasks.Port());
        c.SetUserId("admin");
        c.SetUserPassword("secret");
    };
    TDBAccessor accessor;
    accessor.SetTargetNodeId("china");
    accessor.SetTargetDatabaseId("hlx");
    int rows = -1;
    {
        // A connection that never logs in puts the administrator fields in its tasks' envelope. Only
        // its task passes the recorder: its session's timing is its own.
        TUserConnection admin;
        configure(admin, server.AddressingPort(), server.MessagePort());
        ASSERT_TRUE(admin.Connect()) << admin.LastErrorCode().constData();
        accessor.SetUserConnection(&admin);
        ASSERT_TRUE(accessor.ExecuteSQL("create table wire(id integer, name text)", rows));
        ASSERT_TRUE(admin.Disconnect());
    }
    // The node's load answers count its sessions: the administrator's must be gone from them.
    ASSERT_TRUE(WaitFor([&] {
        int sessions = -1;
        server.Run([&](TMiddlewareServer& node) { sessions = node.SessionCount(); });
        return sessions == 0;
    }));

    TUserConnection c;
    configure(c, addressing.Port(), messages.Port());
    // The heartbeat ticks every 2 s from the connect on. The login sets its clock, and follows the
    // connect at once, before the first tick: the ticks at 2 and 4 s ask for the load list and the one
    // at 6 s sends the heartbeat.
    c.SetUserHeartbeatInterval(15);
    c.SetBalanceQueryEnabled(true);
    c.SetBalanceQueryInterval(1);
    int heartbeats = 0, loadAnswers = 0;
    c.OnHeartbeatOk = [&](TUserConnection*) { ++heartbeats; };
    c.OnLoadQueryEnd = [&](TUserConnection*) { ++loadAnswers; };
    TMsgReceiver receiver;
    receiver.SetUserConnection(&c);
    QStringList news;
    receiver.OnAllConnectionsMessage = [&](TMsgReceiver*, TMwParcel& message, const QString&) {
        news << message.GetText("title");
    };

    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData();
    ASSERT_TRUE(c.Login()) << c.LastErrorText().constData();
    // Asks for the messages kept while away (task 7) from a thread of its own: the next task waits for
    // its answer, so that the two requests reach the task port in the recorded order.
    const qsizetype answered = tasks.ServerBytes().size();
    receiver.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return tasks.ServerBytes().size() > answered; }));
    accessor.SetUserConnection(&c);
    ASSERT_TRUE(accessor.ExecuteSQL("insert into wire values (1, '运价')", rows));
    TRemoteIniFile remoteIni;
    remoteIni.SetUserConn(&c);
    remoteIni.SetTargetNodeId("china");
    remoteIni.IniFilename = "upgradefiles\\kvrupgrade.ini";
    QString version;
    ASSERT_TRUE(remoteIni.ReadString("ver", "vernumber", "0", version));
    EXPECT_EQ(version, "1.3");
    QByteArray address;
    int msgPort = 0, taskPort = 0, webPort = 0, wsPort = 0;
    ASSERT_TRUE(c.AddressNode("edge#china", address, msgPort, taskPort, webPort, wsPort));
    EXPECT_EQ(taskPort, 7002);

    ASSERT_TRUE(WaitFor([&] { return loadAnswers == 1; }));
    TMwParcel item;
    item.SetCipherKey(config.TransferKey);
    item.PutCipherString("FromUserId", "system@china");
    item.PutText("title", "Shanghai–Rotterdam +5%");
    item.PutText("title_url", "http://portal/n/1");
    EXPECT_EQ(server.Push(22, item), 1);
    ASSERT_TRUE(WaitFor([&] { return !news.isEmpty(); }));
    ASSERT_TRUE(WaitFor([&] { return heartbeats == 1; }));
    EXPECT_EQ(loadAnswers, 2) << "the next load query is not due before the disconnect";
    receiver.SetActive(false);
    ASSERT_TRUE(c.Disconnect());

    const std::vector<int> ports{server.AddressingPort(), server.MessagePort(), server.TaskPort()};
    const struct {
        const char* name;
        QByteArray bytes;
    } streams[] = {
        {"addressing.client", addressing.ClientBytes()},
        {"addressing.server", addressing.ServerBytes()},
        {"message.client", messages.ClientBytes()},
        {"message.server", messages.ServerBytes()},
        {"task.client", tasks.ClientBytes()},
        {"task.server", tasks.ServerBytes()},
    };
    const QByteArray recordTo = qgetenv("FD_RECORD_GOLDEN");
    for (const auto& stream : streams) {
        const QByteArray masked = MaskPorts(stream.bytes, ports);
        ASSERT_FALSE(masked.isEmpty()) << stream.name;
        const QString file = QString("%1.bin").arg(stream.name);
        if (!recordTo.isEmpty()) {
            QFile out(QDir(QString::fromUtf8(recordTo)).filePath(file));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(masked);
            continue;
        }
        QFile golden(QString(FD_GOLDEN_DIR "/") + file);
        ASSERT_TRUE(golden.open(QIODevice::ReadOnly)) << golden.fileName().toStdString();
        const QByteArray expected = golden.readAll();
        EXPECT_EQ(masked.size(), expected.size()) << stream.name;
        EXPECT_TRUE(masked == expected) << stream.name << ": the bytes differ from the recording";
    }
}

} // namespace
