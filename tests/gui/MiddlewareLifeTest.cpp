// The client's life with a real freightdesk-server on loopback: it connects in
// the background (again and again until the server is there), records its
// installation once per user, recovers a restarted server, shows pushed news
// in the popup, and ends its session when the user chooses "退出".
#include "BackgroundConnection.h"
#include "HostNames.h"
#include "PendingConnectPort.h"
#include "PortalHttpServer.h"
#include "PumpWait.h"
#include "ServerProcess.h"
#include "ShellRecorder.h"
#include "SystemInfo.h"
#include "UserRegistry.h"
#include "WaitFor.h"
#include "_var.h"
#include "frmMain.h"
#include "frmmsg.h"
#include "frmshowmsg.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

constexpr char kPassword[] = "0F1E2D3C4B5A69788796";
constexpr char kKey[] = "0a1b2c3d4e5f6";

class MiddlewareLife : public testing::Test {
protected:
    void SetUp() override {
        m_portal = std::make_unique<PortalHttpServer>(FD_DEMO_PORTAL);
        QDir(AppFolder()).mkpath("error");
        QFile::copy(FD_ERROR_PAGE, AppFolder() + "error/client_error.html");
        SetRegistryFile(m_appDir.filePath("registry.json"));
    }
    void TearDown() override {
        m_window.reset();
        delete frm_msg;
        delete frm_showmsg;
    }

    // The server's ini file with these settings of section "limits".
    QString ServerLimits(const QStringList& limits) const {
        const QString path = m_appDir.filePath("server.ini");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("[limits]\n" + limits.join('\n') + "\n").toUtf8());
        return path;
    }
    QJsonObject ServerStats() const { return QJsonDocument::fromJson(m_server->Control({"stats"})).object(); }

    void StartServer(const QStringList& extra = {}) {
        m_server = std::make_unique<ServerProcess>(QStringList{"--user", QString("admin:") + kPassword, "--key", kKey} +
                                                   extra);
        ASSERT_TRUE(m_server->Running());
    }
    // confing.ini pointing the client at the server's ports.
    void WriteIni(int addressingPort, int messagePort, int taskPort, const QString& channel = "T-0042") {
        QSettings ini(AppFolder() + "confing.ini", QSettings::IniFormat);
        ini.setValue("info/code", channel);
        ini.setValue("portal/base_url", m_portal->BaseUrl());
        ini.setValue("middleware/root_node_address", "127.0.0.1");
        ini.setValue("middleware/user_node_address", "127.0.0.1");
        ini.setValue("middleware/addressing_port", addressingPort);
        ini.setValue("middleware/msg_port", messagePort);
        ini.setValue("middleware/task_port", taskPort);
        ini.setValue("middleware/transfer_key", kKey);
        ini.setValue("middleware/user_password", kPassword);
    }
    void WriteIniForServer(const QString& channel = "T-0042") {
        WriteIni(m_server->AddressingPort(), m_server->MessagePort(), m_server->TaskPort(), channel);
    }
    void OpenWindow() {
        m_window = std::make_unique<Tfrm_main>(AppFolder());
        m_window->show();
    }
    TBackgroundConnection& Middleware() const { return m_window->Middleware(); }
    bool WaitConnected(int ms = 20000) {
        return WaitFor([&] { return Middleware().userconn.Connected() && Middleware().MsgReceiver1.Active(); }, ms);
    }

    // The rows of Table_installation, read from the server's SQLite file.
    std::vector<QStringList> Rows() const {
        std::vector<QStringList> rows;
        sqlite3* db = nullptr;
        const QByteArray path = QFile::encodeName(m_server->DataDir() + "/hlx.db");
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "select Computer,installation_time,ip,ver,oss,tgid from Table_installation "
                                   "order by rowid",
                                   -1, &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    QStringList row;
                    for (int i = 0; i < 6; ++i)
                        row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
                    rows.push_back(row);
                }
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return rows;
    }
    bool Registered() const { return RegReadBool(RegistryRoot::CurrentUser, kInstallRegistryKey, "isinstall", false); }

    QString AppFolder() const { return m_appDir.path() + '/'; }

    QTemporaryDir m_appDir;
    std::unique_ptr<PortalHttpServer> m_portal;
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Tfrm_main> m_window;
};

TEST_F(MiddlewareLife, TheFirstStartRecordsTheInstallationAndTheNextOneNothing) {
    StartServer();
    WriteIniForServer("T-'42"); // a quote in a value arrives as it was
    OpenWindow();
    ASSERT_TRUE(WaitFor([&] { return Registered(); }, 20000));
    const std::vector<QStringList> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    const QStringList& row = rows[0];
    EXPECT_EQ(row[0], GetLocalComputerName());
    EXPECT_TRUE(QRegularExpression("^\\d{4}-[1-9]\\d?-[1-9]\\d? \\d{2}:\\d{2}:\\d{2}$").match(row[1]).hasMatch())
        << row[1].toStdString();
    EXPECT_EQ(row[2], QString::fromLatin1(GetLocalIPv4Text()));
    EXPECT_EQ(row[3], "1.201");
    EXPECT_EQ(row[4], GetOsVersionText());
    EXPECT_EQ(row[5], "T-'42");
    EXPECT_EQ(RegReadString(RegistryRoot::CurrentUser, kInstallRegistryKey, "id", "?"), "T-'42");
    EXPECT_TRUE(Middleware().Reconnector1.Watching());

    m_window.reset();
    OpenWindow();
    ASSERT_TRUE(WaitFor([&] { return Middleware().InstallRegistered(); }));
    PumpWait(500);
    EXPECT_EQ(Rows().size(), 1u) << "a second start records nothing";
}

// Without confing.ini the client reaches the server it was built for, and records an empty channel.
TEST_F(MiddlewareLife, WithoutConfingIniTheBuiltInServerIsUsedAndAnEmptyChannelRecorded) {
    for (const int port : {5880, 5881, 5882}) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(kClientServerHost), quint16(port)))
            GTEST_SKIP() << "the built-in port " << port << " is taken here";
    }
    m_server = std::make_unique<ServerProcess>(QStringList{"--user", QString("admin:") + kClientUserPassword, "--key",
                                                           kClientTransferKey, "--addr-port", "5880", "--msg-port",
                                                           "5882", "--task-port", "5881"},
                                               kClientServerHost);
    ASSERT_TRUE(m_server->Running());
    ASSERT_FALSE(QFile::exists(AppFolder() + "confing.ini"));
    OpenWindow();
    ASSERT_TRUE(WaitFor([&] { return Registered(); }, 20000));
    const std::vector<QStringList> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], "");
    EXPECT_EQ(RegReadString(RegistryRoot::CurrentUser, kInstallRegistryKey, "id", "?"), "");
}

// The first connection is no login. The client keeps it all the same, asking for the connection's info
// instead of heartbeats: it hears news pushed right after it connected, and the server does not drop it
// for not logging in (so nothing running over it is cut off).
TEST_F(MiddlewareLife, TheFirstConnectionHearsTheNewsAndIsKept) {
    StartServer({"--config", ServerLimits({"first_frame_seconds=4"})});
    WriteIniForServer();
    OpenWindow();
    ASSERT_TRUE(WaitConnected());
    QElapsedTimer connected;
    connected.start();
    const qint64 connection = Middleware().userconn.ConnectionId();
    ASSERT_NE(connection, 0);
    EXPECT_FALSE(Middleware().userconn.LoggedIn());
    PumpWait(3000);
    ASSERT_TRUE(m_server->Control({"push-news", "--title", "Rates", "--title-url", "", "--text", "", "--text-url", ""})
                    .contains(R"("delivered":1)"));
    ASSERT_TRUE(WaitFor([&] { return frm_msg && frm_msg->isVisible(); }));
    EXPECT_EQ(frm_msg->msg_title->text(), "Rates");

    // Well past the server's time for a first frame: the same session, never recovered (a recovery
    // would have logged in).
    PumpWait(int(std::max<qint64>(0, 9000 - connected.elapsed())));
    EXPECT_TRUE(Middleware().userconn.Connected());
    EXPECT_EQ(Middleware().userconn.ConnectionId(), connection);
    EXPECT_FALSE(Middleware().userconn.LoggedIn());
    const QJsonObject stats = ServerStats();
    EXPECT_EQ(stats["sessions"].toInt(), 1);
    EXPECT_EQ(stats["refusals"].toObject()["first_frame_timeout"].toInt(), 0);
}

TEST_F(MiddlewareLife, AFailedInsertShowsTheServersTextAndLeavesTheGuardUnset) {
    StartServer({"--database-allow", "hlx=select:Table_installation"});
    WriteIniForServer();
    QString title, text;
    int boxes = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            ++boxes;
            box->accept();
        }
    });
    watch.start(50);
    OpenWindow();
    ASSERT_TRUE(WaitFor([&] { return !title.isEmpty(); }, 20000));
    EXPECT_EQ(title, QStringLiteral("提示"));
    EXPECT_EQ(text, "This kind of statement is not accepted here.");
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(Registered());
    // No second try in this run.
    PumpWait(1500);
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(Middleware().userconn.Connected());

    // The next start tries again, and records the installation.
    m_window.reset();
    StartServer();
    WriteIniForServer();
    OpenWindow();
    ASSERT_TRUE(WaitFor([&] { return Registered(); }, 20000));
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(boxes, 1);
}

TEST_F(MiddlewareLife, WithTheServerDownTheClientTriesEverySecondUntilItIsThere) {
    const QStringList ports = ServerProcess::PortsForRestarts();
    WriteIni(ports[1].toInt(), ports[3].toInt(), ports[5].toInt());
    OpenWindow();
    PumpWait(4500);
    const int attempts = Middleware().Attempts();
    // A refused connect ends at once: one attempt a second after the end of the one before, so
    // some four in 4.5 s; never a burst.
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 5);
    EXPECT_FALSE(Middleware().userconn.Connected());
    StartServer(ports);
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(WaitFor([&] { return Registered(); }));
    EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(MiddlewareLife, ARestartedServerIsRecoveredAndTheNextNewsItemPopsUp) {
    const QStringList ports = ServerProcess::PortsForRestarts();
    StartServer(ports);
    WriteIniForServer();
    OpenWindow();
    ASSERT_TRUE(WaitConnected());
    // Recorded first: an insert cut off by the kill would end in the error box.
    ASSERT_TRUE(WaitFor([&] { return Registered(); }));
    m_server->Kill();
    ASSERT_TRUE(WaitFor([&] { return !Middleware().userconn.Connected(); }));
    StartServer(ports);
    // The reconnector looks every 5 s, and logs in again.
    ASSERT_TRUE(WaitFor([&] { return Middleware().userconn.Connected(); }, 30000));
    ShellRecorder shell({"http", "https", "ftp"});
    const QString title = QStringLiteral("上海至鹿特丹运价本周下调百分之五！");
    ASSERT_TRUE(m_server
                    ->Control({"push-news", "--title", title, "--title-url", "ftp://rates.example/week", "--text",
                               "40HC 2150", "--text-url", "https://rates.example/week 12"})
                    .contains(R"("delivered":1)"));
    ASSERT_TRUE(WaitFor([&] { return frm_msg && frm_msg->isVisible(); }));
    EXPECT_EQ(frm_msg->msg_title->text(), title.left(16) + "...");
    EXPECT_EQ(frm_msg->msg_title->toolTip(), title);
    EXPECT_EQ(frm_msg->msg_nr->text(), "       40HC 2150");
    EXPECT_EQ(frm_msg->windowTitle(), QStringLiteral("信息提示"));
    EXPECT_TRUE(frm_msg->windowFlags() & Qt::WindowStaysOnTopHint);

    // It slides up to 250 pixels above the screen's bottom, at the right edge.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_TRUE(WaitFor([&] { return !frm_msg->tmr1.isActive(); }, 10000));
    EXPECT_LE(frm_msg->y(), screen.height() - 250);
    EXPECT_GT(frm_msg->y(), screen.height() - 250 - 2);
    EXPECT_EQ(frm_msg->x(), screen.width() - frm_msg->width() - 1);

    // The headline's page is no web page: nothing opens. The text's is.
    QTest::mouseClick(frm_msg->msg_title, Qt::LeftButton);
    QTest::mouseClick(frm_msg->msg_nr, Qt::LeftButton);
    PumpWait(200);
    ASSERT_EQ(shell.opened.size(), 1);
    EXPECT_EQ(shell.opened[0].toString(QUrl::FullyEncoded), "https://rates.example/week%2012");

    // A short title after a long one has no hint, and restarts the slide from the bottom.
    ASSERT_TRUE(m_server->Control({"push-news", "--title", "Rates", "--title-url", "", "--text", "", "--text-url", ""})
                    .contains(R"("delivered":1)"));
    ASSERT_TRUE(WaitFor([&] { return frm_msg->msg_title->text() == "Rates"; }));
    EXPECT_TRUE(frm_msg->msg_title->toolTip().isEmpty());
    EXPECT_EQ(frm_msg->msg_nr->text(), "       ");
    EXPECT_TRUE(frm_msg->tmr1.isActive());
    // Without a page, a click opens nothing.
    QTest::mouseClick(frm_msg->msg_title, Qt::LeftButton);
    PumpWait(200);
    EXPECT_EQ(shell.opened.size(), 1);

    // The close button hides the popup and keeps it for the next item.
    QPointer<Tfrm_msg> popup = frm_msg.data();
    QTest::mouseClick(frm_msg->SystemButtonWidget(TSkinForm::Close), Qt::LeftButton);
    EXPECT_FALSE(frm_msg->isVisible());
    ASSERT_TRUE(m_server->Control({"push-news", "--title", "Again", "--title-url", "", "--text", "", "--text-url", ""})
                    .contains(R"("delivered":1)"));
    ASSERT_TRUE(WaitFor([&] { return frm_msg->isVisible(); }));
    EXPECT_EQ(frm_msg.data(), popup.data());
}

// "退出" while a connect waits on a server that never answers ends at once, and leaves no thread.
TEST_F(MiddlewareLife, ExitDuringAConnectThatNeverEndsEndsAtOnce) {
    PendingConnectPort silent;
    WriteIni(silent.Port(), silent.Port(), silent.Port());
    OpenWindow();
    ASSERT_TRUE(WaitFor([&] { return Middleware().Attempts() == 1; }));
    PumpWait(300); // inside the connect
    QElapsedTimer clock;
    clock.start();
    m_window->N3->trigger();
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_FALSE(Middleware().userconn.Connected());
    EXPECT_FALSE(Middleware().Timer2.isActive());
    PumpWait(1500);
    EXPECT_EQ(Middleware().Attempts(), 1) << "nothing starts after the exit";
}

TEST_F(MiddlewareLife, ExitWhileConnectedEndsTheSessionAtOnce) {
    StartServer();
    WriteIniForServer();
    OpenWindow();
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(WaitFor([&] { return Registered(); }));
    QElapsedTimer clock;
    clock.start();
    m_window->N3->trigger(); // "退出"
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_FALSE(Middleware().userconn.Connected());
    EXPECT_FALSE(Middleware().Reconnector1.Watching());
    // The server has no session left to push to.
    EXPECT_TRUE(m_server->Control({"push-news", "--title", "t", "--title-url", "u", "--text", "x", "--text-url", "v"})
                    .contains(R"("delivered":0)"));
}

} // namespace
