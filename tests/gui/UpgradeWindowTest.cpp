// The version check and the upgrade window against a real freightdesk-server
// with signed modules: what the server's version number opens, the window's
// log line by line, the progress bar driven from the transfer's workers, and
// the tray item that opens a new window each time.
#include "BackgroundConnection.h"
#include "PortalHttpServer.h"
#include "PumpWait.h"
#include "RunTool.h"
#include "ServerProcess.h"
#include "UserRegistry.h"
#include "VersionCheck.h"
#include "WaitFor.h"
#include "_var.h"
#include "frmMain.h"
#include "frmshowmsg.h"
#include "frmupgrade.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class UpgradeWindow : public testing::Test {
protected:
    void SetUp() override {
        m_portal = std::make_unique<PortalHttpServer>(FD_DEMO_PORTAL);
        SetRegistryFile(m_appDir.filePath("registry.json"));
        m_server = std::make_unique<ServerProcess>(QStringList{"--user", "admin:secret"});
        {
            QSettings ini(m_appDir.filePath("confing.ini"), QSettings::IniFormat);
            ini.setValue("portal/base_url", m_portal->BaseUrl());
            ini.setValue("middleware/addressing_port", m_server->AddressingPort());
            ini.setValue("middleware/msg_port", m_server->MessagePort());
            ini.setValue("middleware/task_port", m_server->TaskPort());
            ini.setValue("middleware/transfer_key", "FreightDeskTransferKey");
            ini.setValue("middleware/user_password", "secret");
            ini.setValue("upgrade/publisher_key", QString::fromLatin1(m_publisher.PublicKey().toHex()));
        }
        m_window = std::make_unique<Tfrm_main>(m_appDir.path() + '/');
        m_window->show();
        ASSERT_TRUE(WaitFor([&] { return m_window->Middleware().userconn.Connected(); }, 20000));
        m_window->VersionChecker().Timer1.stop(); // the tests run the check themselves
    }
    void TearDown() override {
        m_window.reset();
        delete frm_showmsg;
    }

    void SetServerVersion(const QByteArray& version) {
        QDir(m_server->DataDir()).mkpath("upgradefiles");
        QFile ini(m_server->DataDir() + "/upgradefiles/kvrupgrade.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[ver]\r\nvernumber=" + version + "\r\n");
    }
    // Publishes modules (name, version, size) as one list in this order: each is published with
    // its version, and the signed entries are signed again as one list.
    void Publish(const std::vector<std::tuple<QString, QString, int>>& modules) {
        QJsonArray list;
        for (const auto& [name, version, size] : modules) {
            const QString path = m_modules.filePath(name);
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(size, 'm'));
            file.close();
            m_publisher.Publish({path}, version, m_server->DataDir());
            list.append(TestPublisher::ListedModules(m_server->DataDir()).at(0));
        }
        m_publisher.WriteList(m_server->DataDir(), list);
    }
    QStringList Log(const Tfrm_upgrade& window) const {
        return window.Memo1->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir m_appDir, m_modules;
    TestPublisher m_publisher;
    std::unique_ptr<PortalHttpServer> m_portal;
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Tfrm_main> m_window;
};

TEST_F(UpgradeWindow, TheServersVersionDecidesWhetherTheWindowOpens) {
    const struct {
        QByteArray version;
        bool opens;
    } cases[] = {{"1.201", false}, {"1.2", false}, {"0", false}, {"1.21", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.constData());
        delete frm_upgrade.data();
        SetServerVersion(c.version);
        m_window->VersionChecker().Timer1Timer();
        EXPECT_FALSE(m_window->VersionChecker().Timer1.isActive()) << "once per start";
        if (!c.opens) {
            PumpWait(2500);
            EXPECT_TRUE(!frm_showmsg || !frm_showmsg->isVisible());
            EXPECT_FALSE(frm_upgrade);
            continue;
        }
        ASSERT_TRUE(frm_showmsg && frm_showmsg->isVisible());
        EXPECT_EQ(frm_showmsg->MlSkinLabel1->text(), QStringLiteral("检测到新版本，即将开始下载更新..."));
        ASSERT_TRUE(WaitFor([] { return frm_upgrade && frm_upgrade->isVisible(); }, 5000));
        EXPECT_FALSE(frm_showmsg->isVisible()) << "the notice goes after two seconds";
        // The window starts the engine by itself three seconds later.
        EXPECT_TRUE(frm_upgrade->Timer1.isActive());
        EXPECT_EQ(frm_upgrade->Timer1.interval(), 3000);
    }
}

// A version text that is no number leaves the handler as an exception, for the application's box.
TEST_F(UpgradeWindow, AVersionThatIsNoNumberRaises) {
    SetServerVersion("one point three");
    EXPECT_THROW(m_window->VersionChecker().Timer1Timer(), std::runtime_error);
    EXPECT_FALSE(frm_upgrade);
}

TEST_F(UpgradeWindow, TheTrayItemOpensANewWindowEachTimeAndStartsNothing) {
    ASSERT_TRUE(m_window->N5->isEnabled());
    m_window->N5->trigger();
    QPointer<Tfrm_upgrade> first = frm_upgrade.data();
    m_window->N5->trigger();
    ASSERT_TRUE(first && frm_upgrade);
    EXPECT_NE(first.data(), frm_upgrade.data());
    for (Tfrm_upgrade* window : {first.data(), frm_upgrade.data()}) {
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->Timer1.isActive());
        EXPECT_TRUE(window->Memo1->toPlainText().isEmpty());
        EXPECT_EQ(window->windowTitle(), QStringLiteral("TMwUpgrade控件测试程序"));
    }
}

// A newer module is downloaded with the progress bar and handed to the engine, which refuses to put
// a module of another file in the program's place; the older module after it closes the window. The
// refusal is no success: the window comes back with the log, the button is given back, and the main
// window and the session stay as they were.
TEST_F(UpgradeWindow, ARefusedNewerModuleIsToldAndTheProgramGoesOnAsItWas) {
    Publish({{"rates-tool", "1.3", 20000}, {"readme", "1.0", 100}});
    m_window->N5->trigger();
    Tfrm_upgrade& window = *frm_upgrade;
    std::vector<bool> shownAfterModule;
    window.Upgrade.OnUpgradeProgress = [&](TMwUpgrade*, int, int) { shownAfterModule.push_back(window.isVisible()); };
    window.MlSkinButton1->click();
    const QStringList expected{
        QStringLiteral("当前客户端程序版本：1.2"),
        QStringLiteral("服务端程序版本：1.3"),
        QStringLiteral("检测到服务端存在新版本，开始下载文件..."),
        QStringLiteral("下载文件成功！开始覆盖自身处理..."),
        QStringLiteral("替换本程序失败啦！错误原因=The new program file is the module of another file!"),
        QStringLiteral("当前客户端程序版本：1.2"),
        QStringLiteral("服务端程序版本：1.0"),
        QStringLiteral("当前客户端程序已是最新，无需升级."),
    };
    EXPECT_EQ(Log(window), expected);
    EXPECT_EQ(shownAfterModule, (std::vector<bool>{false, false}))
        << "hidden for the replacement, closed after the older";
    EXPECT_TRUE(window.isVisible()) << "the failure is shown";
    EXPECT_TRUE(window.MlSkinButton1->isEnabled());
    EXPECT_TRUE(window.Upgrading);
    PumpWait(100);                                // the progress the workers posted
    EXPECT_EQ(window.ProgressBar2->maximum(), 3); // 20000 bytes in blocks of 8192
    EXPECT_EQ(window.ProgressBar2->value(), 3);
    EXPECT_TRUE(!frm_showmsg || !frm_showmsg->isVisible()) << "no notice of a restart";
    EXPECT_TRUE(m_window->isVisible()) << "the main window stays";
    EXPECT_TRUE(m_window->Middleware().userconn.Connected()) << "no restart: nothing was replaced";
}

// The window's timer starts the engine three seconds after the version check opened it.
TEST_F(UpgradeWindow, TheWindowsTimerStartsTheEngine) {
    Publish({{"readme", "1.0", 100}});
    m_window->StartUpgradeWindow();
    ASSERT_TRUE(frm_upgrade);
    Tfrm_upgrade& window = *frm_upgrade;
    EXPECT_TRUE(window.Memo1->toPlainText().isEmpty());
    ASSERT_TRUE(window.Timer1.isActive());
    ASSERT_TRUE(WaitFor([&] { return !window.Memo1->toPlainText().isEmpty(); }, 6000));
    EXPECT_FALSE(window.Timer1.isActive()) << "once";
    EXPECT_EQ(Log(window),
              (QStringList{QStringLiteral("当前客户端程序版本：1.2"), QStringLiteral("服务端程序版本：1.0"),
                           QStringLiteral("当前客户端程序已是最新，无需升级.")}));
}

// A client the package manager installed says so before anything is downloaded.
TEST_F(UpgradeWindow, AnInstalledClientNamesThePackageManagerBeforeDownloadingAnything) {
    Publish({{"rates-tool", "1.3", 100}});
    m_window->N5->trigger();
    Tfrm_upgrade& window = *frm_upgrade;
    window.Upgrade.InstalledBySystem = true;
    window.MlSkinButton1->click();
    const QStringList log = Log(window);
    ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("替换本程序失败啦！错误原因=This program cannot replace itself: ")))
        << log[0].toStdString();
    EXPECT_TRUE(log[0].endsWith("Upgrade it with the system's package manager (apt).")) << log[0].toStdString();
    EXPECT_TRUE(window.MlSkinButton1->isEnabled());
    EXPECT_FALSE(window.Upgrading);
    EXPECT_EQ(window.ProgressBar2->value(), 0);
}

TEST_F(UpgradeWindow, AFailedListOrDownloadIsLoggedAndTheButtonComesBack) {
    // No list on the server.
    m_window->N5->trigger();
    Tfrm_upgrade& window = *frm_upgrade;
    window.MlSkinButton1->click();
    EXPECT_EQ(Log(window), QStringList{QStringLiteral("升级处理失败！失败原因：Download module config file failed! Get "
                                                      "remote file size failed.")});
    EXPECT_TRUE(window.MlSkinButton1->isEnabled());
    EXPECT_TRUE(window.isVisible());

    // A newer module listed but missing on the server: the download fails, which is told, and the
    // button comes back.
    Publish({{"rates-tool", "1.3", 100}});
    QFile::remove(m_server->DataDir() + "/upgradefiles/rates-tool");
    window.Memo1->clear();
    window.MlSkinButton1->click();
    QStringList log = Log(window);
    ASSERT_EQ(log.size(), 4);
    EXPECT_EQ(log[3], QStringLiteral("下载文件失败！升级处理失败！失败原因：Get remote file size failed."));
    EXPECT_TRUE(window.MlSkinButton1->isEnabled());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(m_window->isVisible());

    // A module larger than the program takes is refused before anything is written.
    Publish({{"rates-tool", "1.3", 5000}});
    window.Upgrade.MaxModuleBytes = 4096;
    window.Memo1->clear();
    window.MlSkinButton1->click();
    log = Log(window);
    ASSERT_EQ(log.size(), 4);
    EXPECT_EQ(log[3],
              QStringLiteral("下载文件失败！升级处理失败！失败原因：The remote file is larger than 4096 bytes."));
}

} // namespace
