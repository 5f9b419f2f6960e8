// A program that really replaces itself: a small program, built once as
// version 1 and once as version 2, is installed in a folder whose name needs
// quoting, version 2 is published on a real server, and version 1 is started
// to upgrade. What the user must be able to count on: a signed newer build
// ends up running; a file that is not the publisher's is never started; and a
// restart that fails at any step leaves the old program in place and running.
#include "RunTool.h"
#include "ServerProcess.h"
#include "WaitFor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray Content(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SelfUpgrade : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(m_install));
        ASSERT_EQ(::chmod(QFile::encodeName(m_install).constData(), 0755), 0); // whatever the umask
        ASSERT_TRUE(QDir().mkpath(m_temp));
        ASSERT_TRUE(QFile::copy(FD_PROBE_V1, m_program));
        // Version 2, published under the installed program's name.
        const QString published = m_root.filePath("probe");
        ASSERT_TRUE(QFile::copy(FD_PROBE_V2, published));
        m_publisher.Publish({published}, "2", m_server.DataDir());
    }

    // Starts the installed version 1 to upgrade itself; its exit code.
    int Upgrade(const QByteArray& publicKey, int confirmSeconds = 20, bool newBuildConfirms = true,
                const QStringList& variables = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& variable : variables)
            environment.insert(variable, "1");
        environment.insert("TMPDIR", m_temp);
        environment.insert("XDG_CONFIG_HOME", m_temp + "/config"); // the lists this user accepted
        environment.insert("FD_PROBE_MARKER", m_marker);
        if (!newBuildConfirms)
            environment.insert("FD_PROBE_NO_CONFIRM", "1");
        QProcess program;
        program.setProcessEnvironment(environment);
        if (m_user != ::geteuid())
            program.setChildProcessModifier([user = m_user] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
                    ::_exit(126);
            });
        program.start(m_program,
                      {"upgrade", QString::number(m_server.AddressingPort()), QString::number(m_server.MessagePort()),
                       QString::number(m_server.TaskPort()), publicKey.toHex(), QString::number(confirmSeconds)});
        EXPECT_TRUE(program.waitForFinished(30000));
        return program.exitCode();
    }

    // The probe's notes, one line each, joined by '|'.
    std::string Marker() const {
        return QString::fromUtf8(Content(m_marker)).trimmed().replace('\n', '|').toStdString();
    }
    QString PrivateFolder() const { return m_temp + QString("/freightdesk-%1/").arg(m_user); }
    QString RestartLog() const { return QString::fromUtf8(Content(PrivateFolder() + "mwapp_restart.log")); }
    // The restart script has ended once its log says how.
    bool WaitForRestart(const char* outcome) {
        return WaitFor([&] { return RestartLog().contains(outcome); }, 30000);
    }
    // Nothing of the restart is left beside the program.
    void ExpectNothingLeftBeside() const {
        EXPECT_EQ(QDir(m_install).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"probe"});
    }

    ServerProcess m_server{{"--user", "admin:secret"}};
    TestPublisher m_publisher;
    QTemporaryDir m_root;
    const QString m_install = m_root.filePath("it's installed here");
    const QString m_program = m_install + "/probe";
    QString m_temp = m_root.filePath("tmp");
    QString m_marker = m_root.filePath("marker");
    uid_t m_user = ::geteuid(); // who runs the program
};

TEST_F(SelfUpgrade, ASignedNewerBuildReplacesTheProgramAndRuns) {
    EXPECT_EQ(Upgrade(m_publisher.PublicKey()), 0);
    ASSERT_TRUE(WaitForRestart("the new program has started")) << RestartLog().toStdString();
    EXPECT_EQ(Marker(), "version 1 upgrading|downloaded|before restart|version 2 started|version 2 confirmed");
    EXPECT_EQ(Content(m_program), Content(FD_PROBE_V2));
    EXPECT_TRUE(QFileInfo(m_program).isExecutable());
    ExpectNothingLeftBeside();
    // The download and its checked copy are gone; the folder is the user's alone.
    EXPECT_FALSE(QFile::exists(PrivateFolder() + "probe"));
    EXPECT_FALSE(QFile::exists(PrivateFolder() + "mwapp_new"));
    EXPECT_EQ(QFile(PrivateFolder()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther |
                                                      QFile::ExeOther | QFile::ExeGroup | QFile::WriteGroup),
              0);
}

// A second restart in the same run would take the first one's kept copy for the old program.
TEST_F(SelfUpgrade, OneRestartPerRun) {
    EXPECT_EQ(Upgrade(m_publisher.PublicKey(), 20, true, {"FD_PROBE_REPLACE_TWICE"}), 3);
    ASSERT_TRUE(WaitForRestart("the new program has started")) << RestartLog().toStdString();
    EXPECT_EQ(Marker(), "version 1 upgrading|downloaded|before restart|replace failed: A restart is already under "
                        "way!|version 2 started|version 2 confirmed");
    EXPECT_EQ(Content(m_program), Content(FD_PROBE_V2));
}

TEST_F(SelfUpgrade, ARestartThatFailsPutsTheOldProgramBackAndStartsIt) {
    // The copy fails: something that is no file holds the name the new build is copied to.
    ASSERT_TRUE(QDir().mkpath(m_install + "/.probe.new/occupied"));
    EXPECT_EQ(Upgrade(m_publisher.PublicKey()), 0);
    ASSERT_TRUE(WaitForRestart("the old program is started again")) << RestartLog().toStdString();
    EXPECT_TRUE(RestartLog().contains("the new program could not be copied")) << RestartLog().toStdString();
    ASSERT_TRUE(WaitFor([&] { return Marker().ends_with("version 1 started"); })) << Marker();
    EXPECT_EQ(Marker(), "version 1 upgrading|downloaded|before restart|version 1 started");
    EXPECT_EQ(Content(m_program), Content(FD_PROBE_V1));
}

TEST_F(SelfUpgrade, ANewBuildThatNeverConfirmsIsRolledBack) {
    EXPECT_EQ(Upgrade(m_publisher.PublicKey(), 2, false), 0);
    ASSERT_TRUE(WaitForRestart("the old program is started again")) << RestartLog().toStdString();
    EXPECT_TRUE(RestartLog().contains("did not confirm its start within 2 s")) << RestartLog().toStdString();
    ASSERT_TRUE(WaitFor([&] { return Marker().ends_with("version 1 started"); })) << Marker();
    EXPECT_EQ(Marker(), "version 1 upgrading|downloaded|before restart|version 2 started|version 1 started");
    EXPECT_EQ(Content(m_program), Content(FD_PROBE_V1));
    ExpectNothingLeftBeside();
}

// A file the publisher did not sign for this list is never started, and the program stays as it was.
TEST_F(SelfUpgrade, WhatIsNotThePublishersIsRefusedBeforeAnythingRuns) {
    const QString offered = m_server.DataDir() + "/upgradefiles/probe";
    const QByteArray otherKey = TestPublisher().PublicKey();
    const struct {
        const char* what;
        std::function<void()> arrange;
        QByteArray key;
        const char* reason;
    } cases[] = {
        {"a list signed by another publisher", [] {}, otherKey,
         "replace failed: The new program file's module is not signed by the publisher!"},
        {"a file changed after publishing",
         [&] {
             QFile::remove(offered);
             QFile::copy(FD_PROBE_V1, offered);
         },
         m_publisher.PublicKey(), "replace failed: The new program file differs from its module in the upgrade list!"},
        {"another signed module served under the program's name",
         [&] {
             const QString notes = m_root.filePath("notes.txt");
             QFile file(notes);
             file.open(QIODevice::WriteOnly);
             file.write("rates valid until the end of the month\n");
             file.close();
             QFile::remove(m_root.filePath("probe"));
             QFile::copy(FD_PROBE_V2, m_root.filePath("probe"));
             m_publisher.Publish({m_root.filePath("probe"), notes}, "2", m_server.DataDir());
             QFile::remove(offered);
             QFile::copy(notes, offered);
         },
         m_publisher.PublicKey(),
         // Both modules are newer, and both arrive with the notes' content.
         "replace failed: The new program file differs from its module in the upgrade list!|downloaded|"
         "replace failed: The new program file is the module of another file!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(m_root.filePath("marker"));
        c.arrange();
        EXPECT_EQ(Upgrade(c.key), 3);
        EXPECT_EQ(Marker(), std::string("version 1 upgrading|downloaded|") + c.reason);
        EXPECT_EQ(Content(m_program), Content(FD_PROBE_V1));
        EXPECT_FALSE(QFile::exists(PrivateFolder() + "mwapp_restart.sh"));
        EXPECT_FALSE(QFile::exists(PrivateFolder() + "mwapp_new"));
    }
}

// No older build comes back: only the module being checked is installed, signed in its list as a newer
// build of this program, and a list older than one accepted before is refused.
TEST_F(SelfUpgrade, AnOlderBuildIsNeverInstalled) {
    const QString offered = m_server.DataDir() + "/upgradefiles/";
    // An old build the publisher once signed: version 2's bytes, signed as 0.5.
    const auto publish = [&](const QString& name, const QString& source, const QString& version) {
        const QString file = m_root.filePath(name);
        QFile::remove(file);
        EXPECT_TRUE(QFile::copy(source, file));
        m_publisher.Publish({file}, version, m_server.DataDir());
        return TestPublisher::ListedModules(m_server.DataDir()).at(0);
    };
    const struct {
        const char* what;
        std::function<void()> arrange;
        const char* reason;
    } cases[] = {
        {"an unsigned newer entry of another name serving the old build",
         [&] {
             publish("probe", FD_PROBE_V2, "0.5");
             QFile config(offered + "config.mcf");
             ASSERT_TRUE(config.open(QIODevice::ReadOnly));
             QJsonObject list = QJsonDocument::fromJson(config.readAll()).object();
             config.close();
             QJsonArray modules = list["ModuleList"].toArray();
             modules.append(
                 QJsonObject{{"FileName", "upgradefiles\\probe-new"}, {"FileType", "exe"}, {"FileVersion", "9"}});
             list["ModuleList"] = modules;
             ASSERT_TRUE(config.open(QIODevice::WriteOnly));
             config.write(QJsonDocument(list).toJson());
             QFile::copy(FD_PROBE_V2, offered + "probe-new");
         },
         "replace failed: The new program file's module is not signed by the publisher!"},
        {"a signed newer module of another name serving the old build",
         [&] {
             const QJsonValue old = publish("probe", FD_PROBE_V2, "0.5");
             const QJsonValue notes = publish("notes", FD_PROBE_V1, "9");
             m_publisher.WriteList(m_server.DataDir(), {old, notes});
             QFile::remove(offered + "notes");
             QFile::copy(FD_PROBE_V2, offered + "notes");
         },
         "replace failed: The new program file is the module of another file!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(m_marker);
        c.arrange();
        EXPECT_EQ(Upgrade(m_publisher.PublicKey()), 3);
        EXPECT_EQ(Marker(), std::string("version 1 upgrading|downloaded|") + c.reason);
        EXPECT_EQ(Content(m_program), Content(FD_PROBE_V1));
        EXPECT_FALSE(QFile::exists(PrivateFolder() + "mwapp_restart.sh"));
    }
}

TEST_F(SelfUpgrade, AnOlderListIsRefusedOnceANewerWasAccepted) {
    // The list of SetUp offers version 2; a later one offers nothing newer, and this user takes it.
    const QString config = m_server.DataDir() + "/upgradefiles/config.mcf";
    const QByteArray offeringVersion2 = Content(config);
    const QString current = m_root.filePath("probe");
    QFile::remove(current);
    ASSERT_TRUE(QFile::copy(FD_PROBE_V1, current));
    m_publisher.Publish({current}, "1", m_server.DataDir());
    EXPECT_EQ(Upgrade(m_publisher.PublicKey()), 0);
    EXPECT_EQ(Marker(), "version 1 upgrading");

    // The older list, offered again, is refused as a whole.
    QFile replayed(config);
    ASSERT_TRUE(replayed.open(QIODevice::WriteOnly));
    replayed.write(offeringVersion2);
    replayed.close();
    QFile::remove(m_marker);
    EXPECT_EQ(Upgrade(m_publisher.PublicKey()), 5);
    EXPECT_EQ(Marker(), "version 1 upgrading|upgrade failed: The module list is older than one already accepted!");
    EXPECT_EQ(Content(m_program), Content(FD_PROBE_V1));
}

// Told before anything is downloaded: the installation is the system's (before the program is), or no
// private folder can be had (before the module list is, whose copy goes there too).
TEST_F(SelfUpgrade, WhereNothingCanBeReplacedSafelyNothingIsDownloaded) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes the superuser";
    const QString folder = PrivateFolder().chopped(1);
    const QString elsewhere = m_root.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const struct {
        const char* what;
        std::function<bool()> arrange;
        int code;
        const char* reason;
        const char* mentions;
    } cases[] = {
        {"a program installed by another user (the system)",
         [&] { return ::chown(QFile::encodeName(m_program).constData(), 65534, 65534) == 0; }, 3,
         "replace failed: This program cannot replace itself: ", "Upgrade it with the system's package manager"},
        {"a link planted where the private folder goes", [&] { return QFile::link(elsewhere, folder); }, 5,
         "upgrade failed: Download module config file failed! No safe folder for it: ", "is no folder of its own"},
        {"another user's folder at its name",
         [&] { return QDir().mkpath(folder) && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0; }, 5,
         "upgrade failed: Download module config file failed! No safe folder for it: ", "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(m_root.filePath("marker"));
        ASSERT_TRUE(c.arrange());
        EXPECT_EQ(Upgrade(m_publisher.PublicKey()), c.code);
        const std::string marker = Marker();
        EXPECT_TRUE(marker.starts_with(std::string("version 1 upgrading|") + c.reason)) << marker;
        EXPECT_NE(marker.find(c.mentions), std::string::npos) << marker;
        EXPECT_EQ(marker.find('|', marker.find('|') + 1), std::string::npos) << "nothing after the refusal";
        EXPECT_EQ(Content(m_program), Content(FD_PROBE_V1));
        EXPECT_TRUE(QDir(elsewhere).isEmpty());
        // Undo for the next case.
        EXPECT_EQ(::chown(QFile::encodeName(m_program).constData(), ::geteuid(), ::getegid()), 0);
        QFile::remove(folder);
        QDir(folder).removeRecursively();
    }
}

// The package's layout, run by an ordinary user: the program and its folder are the system's. The
// module list still arrives, its copy kept in the user's own folder rather than beside the program,
// and the upgrade is left to the package manager before the new build is downloaded.
TEST_F(SelfUpgrade, AnInstalledProgramRunByAUserLeavesItsUpgradeToThePackageManager) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a program as another user takes the superuser";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chmod(QFile::encodeName(m_root.path()).constData(), 0755), 0);
    const QString own = m_root.filePath("user");
    ASSERT_TRUE(QDir().mkpath(own));
    ASSERT_EQ(::chown(QFile::encodeName(own).constData(), kNobody, kNobody), 0);
    m_user = kNobody;
    m_temp = own;
    m_marker = own + "/marker";
    EXPECT_EQ(Upgrade(m_publisher.PublicKey()), 3);
    const std::string marker = Marker();
    EXPECT_TRUE(marker.starts_with("version 1 upgrading|replace failed: This program cannot replace itself: "))
        << marker;
    EXPECT_NE(marker.find("Upgrade it with the system's package manager"), std::string::npos) << marker;
    EXPECT_EQ(marker.find("downloaded"), std::string::npos);
    EXPECT_EQ(Content(m_program), Content(FD_PROBE_V1));
    ExpectNothingLeftBeside();
    EXPECT_FALSE(QFile::exists(PrivateFolder() + "module_config.tmp")) << "the list's copy is gone after the walk";
}

} // namespace
