// The desktop client as a whole program, in a process of its own against a
// real freightdesk-server: the upgrade that replaces the running program and
// ends with the newer build running; a client installed by the package
// manager, run by an ordinary user, that leaves its upgrade to the package
// manager; and the termination signals that end it as "退出" does.
#include "RunTool.h"
#include "ServerProcess.h"
#include "WaitFor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

QByteArray Content(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Copy(const QString& from, const QString& to) {
    QFile::remove(to);
    return QDir().mkpath(QFileInfo(to).absolutePath()) && QFile::copy(from, to);
}

// The processes whose program is this file.
QList<pid_t> Running(const QString& program) {
    QList<pid_t> found;
    const QString wanted = QFileInfo(program).canonicalFilePath();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        const QString state = QString::fromLatin1(Content("/proc/" + entry + "/stat")).section(' ', 2, 2);
        if (number && state != "Z" && QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == wanted)
            found << pid;
    }
    return found;
}

class ClientProcess : public testing::Test {
protected:
    void SetUp() override {
        // Folders another user may enter: a test runs the client as a user of its own.
        ASSERT_EQ(::chmod(QFile::encodeName(m_root.path()).constData(), 0755), 0);
    }
    void TearDown() override {
        if (m_client.state() != QProcess::NotRunning) {
            m_client.terminate();
            if (!m_client.waitForFinished(15000)) {
                m_client.kill();
                m_client.waitForFinished(5000);
            }
        }
        // A build the restart started is no child of the test's.
        for (const pid_t pid : Running(m_program))
            ::kill(pid, SIGKILL);
    }

    // confing.ini beside a program, pointing it at the server; the portal is nowhere (its error page shows).
    void WriteIni(const QString& folder) const {
        QSettings ini(folder + "/confing.ini", QSettings::IniFormat);
        ini.setValue("portal/base_url", "http://127.0.0.1:9");
        ini.setValue("middleware/addressing_port", m_server.AddressingPort());
        ini.setValue("middleware/msg_port", m_server.MessagePort());
        ini.setValue("middleware/task_port", m_server.TaskPort());
        ini.setValue("middleware/transfer_key", "FreightDeskTransferKey");
        ini.setValue("middleware/user_password", "secret");
        ini.setValue("upgrade/publisher_key", QString::fromLatin1(m_publisher.PublicKey().toHex()));
    }
    // The client unpacked into a folder of the user's, its error page beside it; the program's path.
    QString InstallBeside(const QString& folder) {
        EXPECT_TRUE(Copy(FD_CLIENT_PATH, folder + "/freightdesk"));
        EXPECT_TRUE(Copy(FD_ERROR_PAGE, folder + "/error/client_error.html"));
        WriteIni(folder);
        return m_program = folder + "/freightdesk";
    }
    // Publishes the newer build of the client as version 1.3 under the program's name, and after it
    // another module of that version.
    void PublishNewerBuild() {
        const QString program = m_modules.filePath("freightdesk"), notes = m_modules.filePath("notes");
        ASSERT_TRUE(Copy(FD_CLIENT_NEXT_PATH, program));
        QFile file(notes);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("rates valid until the end of the month\n");
        file.close();
        m_publisher.Publish({program, notes}, "1.3", m_server.DataDir());
    }
    QString RestartLog(const QString& home) const {
        return QString::fromUtf8(
            Content(QString("%1/tmp/freightdesk-%2/mwapp_restart.log").arg(home).arg(::geteuid())));
    }
    // A home of its own for the user who runs the client: the registry, the browser's data, the
    // single-instance lock and the temporary folder all go there.
    QString MakeHome(uid_t user) const {
        const QString home = m_root.filePath(QString("home-%1").arg(user));
        for (const char* folder : {"", "/run", "/tmp"}) {
            const QByteArray path = QFile::encodeName(home + folder);
            EXPECT_TRUE(QDir().mkpath(home + folder));
            EXPECT_EQ(::chown(path.constData(), user, user), 0);
            EXPECT_EQ(::chmod(path.constData(), 0700), 0);
        }
        return home;
    }
    // Starts a program as user, with the upgrade window's log on standard error.
    void Start(const QString& program, const QString& home, uid_t user) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
            environment.remove(variable);
        environment.insert("HOME", home);
        environment.insert("XDG_RUNTIME_DIR", home + "/run");
        environment.insert("TMPDIR", home + "/tmp");
        environment.insert("QT_LOGGING_RULES", "freightdesk.upgrade.info=true");
        m_client.setProcessEnvironment(environment);
        m_client.setProcessChannelMode(QProcess::SeparateChannels);
        if (user != ::geteuid())
            m_client.setChildProcessModifier([user] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
                    ::_exit(126);
            });
        m_client.start(program, {});
        ASSERT_TRUE(m_client.waitForStarted(10000));
    }
    // What the client wrote on standard error so far.
    const QString& ClientLog() {
        m_log += QString::fromUtf8(m_client.readAllStandardError());
        return m_log;
    }
    // Whether the client has ended (it may have before the call: events run while tests wait).
    bool ClientEnded(int timeoutMs) {
        return m_client.state() == QProcess::NotRunning || m_client.waitForFinished(timeoutMs);
    }
    int ServerSessions() const {
        return QJsonDocument::fromJson(m_server.Control({"stats"})).object()["sessions"].toInt();
    }

    // Not in the test's own temporary folder, which is closed to other users.
    QTemporaryDir m_root{QDir("/tmp").filePath("freightdesk-client-XXXXXX")};
    QTemporaryDir m_modules;
    QString m_program; // the client's installed file
    ServerProcess m_server{{"--user", "admin:secret"}};
    TestPublisher m_publisher;
    QProcess m_client;
    QString m_log;
};

// The whole upgrade, as a user meets it: the version check opens the window, whose timer starts the
// engine; the newer build is downloaded and checked; the program ends through its exit sequence (the
// session first), the restart script puts the new build in place, and the new build starts and confirms.
// The second module, newer too, is not fetched over the session the exit sequence has closed.
TEST_F(ClientProcess, TheUpgradeEndsWithTheNewerBuildRunning) {
    PublishNewerBuild();
    const QString program = InstallBeside(m_root.filePath("it's installed here"));
    const QString home = MakeHome(::geteuid());
    Start(program, home, ::geteuid());

    ASSERT_TRUE(WaitFor([&] { return RestartLog(home).contains("the new program has started"); }, 60000))
        << RestartLog(home).toStdString() << ClientLog().toStdString();
    ASSERT_TRUE(ClientEnded(5000));
    EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_client.exitCode(), 0) << "ended by its exit sequence";
    const QStringList steps{QStringLiteral("当前客户端程序版本：1.2"), QStringLiteral("服务端程序版本：1.3"),
                            QStringLiteral("检测到服务端存在新版本，开始下载文件..."),
                            QStringLiteral("下载文件成功！开始覆盖自身处理..."), QStringLiteral("升级处理完成！")};
    qsizetype at = 0;
    for (const QString& step : steps) {
        at = ClientLog().indexOf(step, at);
        if (at < 0) {
            ADD_FAILURE() << "missing in order: " << step.toStdString() << "\n" << ClientLog().toStdString();
            break;
        }
    }
    EXPECT_EQ(ClientLog().count(QStringLiteral("服务端程序版本")), 1) << "nothing after the restart began";
    EXPECT_FALSE(ClientLog().contains(QStringLiteral("失败"))) << ClientLog().toStdString();

    // The program's file is the newer build now, and it runs: one session on the server, its own.
    EXPECT_EQ(Content(program), Content(FD_CLIENT_NEXT_PATH));
    EXPECT_EQ(RunTool(program, {"--version"}), "freightdesk 1.3");
    QList<pid_t> running;
    ASSERT_TRUE(WaitFor([&] { return (running = Running(program)).size() == 1 && ServerSessions() == 1; }, 20000))
        << running.size() << " running, " << ServerSessions() << " sessions";
    EXPECT_FALSE(QFile::exists(QFileInfo(program).absolutePath() + "/.freightdesk.old")) << "the old build is gone";
    ::kill(running[0], SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return Running(program).isEmpty() && ServerSessions() == 0; }, 20000));
}

// Installed by the package manager (the program and its shared files the system's), run by an ordinary
// user: offered a newer version, it says the package manager upgrades it, before anything is downloaded.
TEST_F(ClientProcess, AnInstalledClientRunByAUserLeavesItsUpgradeToThePackageManager) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the client as another user takes the superuser";
    PublishNewerBuild();
    const QString prefix = m_root.filePath("usr");
    const QString program = m_program = prefix + "/bin/freightdesk";
    ASSERT_TRUE(Copy(FD_CLIENT_PATH, program));
    ASSERT_TRUE(Copy(FD_ERROR_PAGE, prefix + "/share/freightdesk/error/client_error.html"));
    WriteIni(prefix + "/bin");
    const QString home = MakeHome(kNobody);
    Start(program, home, kNobody);

    ASSERT_TRUE(WaitFor([&] { return ClientLog().contains("Upgrade it with the system's package manager"); }, 30000))
        << ClientLog().toStdString();
    EXPECT_TRUE(ClientLog().contains("cannot replace itself")) << ClientLog().toStdString();
    EXPECT_FALSE(ClientLog().contains(QStringLiteral("服务端程序版本"))) << "no module list was fetched";
    EXPECT_FALSE(ClientLog().contains("failed!")) << ClientLog().toStdString();
    const QString privateFolder = QString("%1/tmp/freightdesk-%2/").arg(home).arg(kNobody);
    EXPECT_FALSE(QFile::exists(privateFolder + "module_config.tmp"));
    EXPECT_FALSE(QFile::exists(privateFolder + "freightdesk"));
    EXPECT_EQ(Content(program), Content(FD_CLIENT_PATH));
    // The user's own files went to the user's folders, none beside the system's program.
    EXPECT_EQ(QDir(prefix + "/bin").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"confing.ini", "freightdesk"}));
    EXPECT_TRUE(QFileInfo::exists(home + "/.config/freightdesk/registry.json"));
}

// A logout while the newer build waits to be installed: the program ends as the user chose, and nothing
// installs or starts it after.
TEST_F(ClientProcess, AnExitDuringTheUpgradeInstallsNothing) {
    PublishNewerBuild();
    const QString program = InstallBeside(m_root.filePath("client"));
    const QString home = MakeHome(::geteuid());
    Start(program, home, ::geteuid());
    // The window waits two seconds between the download and the replacement.
    ASSERT_TRUE(WaitFor([&] { return ClientLog().contains(QStringLiteral("下载文件成功！")); }, 30000))
        << ClientLog().toStdString();
    ::kill(pid_t(m_client.processId()), SIGTERM);
    ASSERT_TRUE(ClientEnded(15000));
    EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_client.exitCode(), 0);
    PumpWait(1000);
    EXPECT_TRUE(RestartLog(home).isEmpty()) << RestartLog(home).toStdString();
    EXPECT_TRUE(Running(program).isEmpty());
    EXPECT_EQ(Content(program), Content(FD_CLIENT_PATH));
    EXPECT_FALSE(ClientLog().contains(QStringLiteral("升级处理完成"))) << ClientLog().toStdString();
}

// A desktop's logout, `systemctl --user stop` or Ctrl+C in a terminal: the client ends as "退出" ends
// it, with its session closed, and exits with code 0 rather than dying by the signal.
TEST_F(ClientProcess, TerminationSignalsEndTheClientAsExitDoes) {
    const QString program = InstallBeside(m_root.filePath("client"));
    const QString home = MakeHome(::geteuid());
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Start(program, home, ::geteuid());
        ASSERT_TRUE(WaitFor([&] { return ServerSessions() == 1; }, 30000)) << ClientLog().toStdString();
        ::kill(pid_t(m_client.processId()), signal);
        ASSERT_TRUE(ClientEnded(15000));
        EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_client.exitCode(), 0);
        EXPECT_TRUE(WaitFor([&] { return ServerSessions() == 0; }, 5000));
    }
}

} // namespace
