// The main window with its real browser against a portal served on loopback:
// tabs, pop-ups, downloads, failed loads, the program's own scheme, the
// single-instance hand-over, hiding into the tray and the exit.
#include "ClientStart.h"
#include "PictureTabStrip.h"
#include "PortalHttpServer.h"
#include "PortalTabs.h"
#include "PumpWait.h"
#include "ShellRecorder.h"
#include "SingleInstance.h"
#include "WaitFor.h"
#include "_var.h"
#include "frmMain.h"
#include "frmshowmsg.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

// A ceiling, not a delay: the waits that use it end as soon as their condition holds. It also
// bounds the waits for client processes and serves as the limit after which a hung exit test is
// stopped.
constexpr int64_t kLoadTimeoutMs = 20000;

// Gives each test a program folder, a portal and a main window of its own, so request counts and
// loaded addresses start from the same state. Tests steer the window through its public members
// and then compare three records: the portal's requests, the addresses in m_loaded and those
// m_shell saw opened outside.
class ClientWindow : public testing::Test {
protected:
    // The order matters: the portal must listen before its address goes into the settings, and the
    // settings and the error page must be in the folder before the window is built on it. A failed
    // ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(m_appDir.isValid());
        m_server = std::make_unique<PortalHttpServer>(FD_DEMO_PORTAL);
        ASSERT_TRUE(m_server->isListening());
        QDir(m_appDir.path()).mkpath("error");
        ASSERT_TRUE(QFile::copy(FD_ERROR_PAGE, AppFolder() + "error/client_error.html"));
        {
            // The inner block ends the life of ini before the window is made: QSettings writes its
            // pending values to the file at the latest when it is destroyed.
            QSettings ini(AppFolder() + "confing.ini", QSettings::IniFormat);
            ini.setValue("info/code", "T-0042");
            ini.setValue("portal/base_url", m_server->BaseUrl());
            ini.setValue("portal/chat_base_url", m_server->BaseUrl() + "/");
            ini.setValue("portal/chat_website_id", "kvr-test");
            // Written in mixed case on purpose of the pop-up test, whose link names the host as
            // im-click.test: the two must match whatever the case of their letters.
            ini.setValue("portal/im_click_host", "IM-Click.test");
            // No middleware server for these windows: the built-in server's ports are left to the test
            // that runs one there.
            for (const char* port : {"addressing_port", "msg_port", "task_port"})
                ini.setValue(QString("middleware/") + port, 9);
        }
        m_window = std::make_unique<Tfrm_main>(AppFolder());
        // The success flag is ignored, so a failed load is recorded too, under the address the
        // view holds at that moment. Connecting after the constructor loses nothing, as the
        // browser reports its loads through the event loop, which first runs in the wait below.
        QObject::connect(m_window->wb1, &QWebEngineView::loadFinished, m_window.get(),
                         [this](bool) { m_loaded << m_window->wb1->url(); });
        m_window->show();
        ASSERT_TRUE(WaitForLoad(PortalUrl("/clientindex.html")));
    }

    // The window goes while the portal and m_loaded still exist, since its browser uses the one
    // and its load handler writes to the other. The notice window is reached through a global, not
    // owned by the fixture, and would otherwise carry its text and timers into the next test.
    void TearDown() override {
        m_window.reset();
        delete frm_showmsg;
    }

    // Ends in a slash, so callers append file names directly.
    QString AppFolder() const { return m_appDir.path() + '/'; }
    QUrl PortalUrl(const QString& pathAndQuery) const { return QUrl(m_server->BaseUrl() + pathAndQuery); }
    QUrl ErrorPageUrl() const { return QUrl::fromLocalFile(AppFolder() + "error/client_error.html"); }

    // Waits until the browser has finished loading url.
    bool WaitForLoad(const QUrl& url) {
        // Looks through the whole history, not just the latest load: an address seen earlier
        // satisfies it at once. A test that loads the same address again has to clear m_loaded
        // first.
        return WaitFor([&] { return m_loaded.contains(url); }, kLoadTimeoutMs);
    }

    // Runs a script in the page and answers its result.
    QVariant RunScript(const QString& script) {
        // The answer comes later, through the event loop, so the call pumps events until the
        // callback has run. A script without a value gives an invalid QVariant, which converts to
        // an empty string, false or an empty list in the callers' checks.
        QVariant result;
        bool done = false;
        m_window->wb1->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        WaitFor([&] { return done; }, kLoadTimeoutMs);
        return result;
    }

    // Runs the event loop as the program does: the window is closed, checkClosed looks at it a
    // moment later, then "退出" is chosen. Only the exit may end the loop, with code 0.
    void CloseThenExit(const std::function<void()>& checkClosed) {
        // Tells two endings apart that both give code 0: if closing the window ended the loop, the
        // 300 ms timer would not fire and this would stay false.
        bool survivedClose = false;
        // A zero timer runs only once exec has started, so the close happens inside the running
        // loop, as it does for a user.
        QTimer::singleShot(0, [&] {
            m_window->close();
            QTimer::singleShot(300, [&] {
                survivedClose = true;
                checkClosed();
                m_window->N3->trigger();
            });
        });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_TRUE(survivedClose);
    }

    // The portal must know the page before the browser asks for it. A failed ASSERT in here
    // returns from this helper only, not from the test that called it.
    void OpenPage(const QString& path, const QByteArray& html) {
        m_server->AddPage(path, "text/html; charset=utf-8", html);
        m_window->wb1->load(PortalUrl(path));
        ASSERT_TRUE(WaitForLoad(PortalUrl(path)));
    }

    QTemporaryDir m_appDir;
    std::unique_ptr<PortalHttpServer> m_server;
    std::unique_ptr<Tfrm_main> m_window;
    // Exists from the fixture's construction, before SetUp makes the window, so an address opened
    // outside during the start would be in its list as well.
    ShellRecorder m_shell;
    // Every finished load of the main view since the window was made or a test last cleared the
    // list, in order and with repeats.
    QList<QUrl> m_loaded;
};

TEST_F(ClientWindow, ShowsTheDesignedTitleTabsAndTrayMenu) {
    EXPECT_EQ(m_window->windowTitle(), QStringLiteral("Kelvora运价大全F"));
    EXPECT_EQ(m_window->nclbl1->text(), QStringLiteral("Kelvora运价大全 V1.2"));
    EXPECT_EQ(m_window->size(), QSize(1085, 683));
    EXPECT_EQ(m_window->minimumSize(), QSize(877, 531));
    EXPECT_EQ(m_window->mlsknpgcntrl1->height(), 81);
    EXPECT_EQ(m_window->logoPanel->size(), QSize(211, 81));
    EXPECT_EQ(ChannelCode, "T-0042");

    // The leading spaces are part of the captions and are compared as such.
    const QStringList captions{QStringLiteral("   首页"),  QStringLiteral("精品海运"), QStringLiteral("运价大全"),
                               QStringLiteral("物流工具"), QStringLiteral("  企业库"), QStringLiteral("会员中心"),
                               QStringLiteral("在线客服")};
    // Must stop the test on a mismatch, because the loop below indexes the captions and the tabs
    // with the same counter.
    ASSERT_EQ(m_window->mlsknpgcntrl1->Count(), captions.size());
    for (int i = 0; i < captions.size(); ++i) {
        EXPECT_EQ(m_window->mlsknpgcntrl1->TabCaption(i), captions[i]);
        // Tabs are 94 wide and start 10 from the left, so the seventh (i = 6) begins at 10 + 94 *
        // 6 = 574. The rectangles are 86 high although the strip itself is 81 high at this point.
        EXPECT_EQ(m_window->mlsknpgcntrl1->TabRect(i), QRect(10 + 94 * i, 0, 94, 86));
    }

    QStringList menu;
    // Turns the menu into one comparable list: a separator becomes "-" and an invisible item gets
    // a suffix, so order, grouping and visibility are checked together.
    for (QAction* item : m_window->pm1->actions())
        menu << (item->isSeparator() ? QString("-") : item->text()) + (item->isVisible() ? "" : " (hidden)");
    EXPECT_EQ(menu, (QStringList{QStringLiteral("显示主界面"), QStringLiteral("查看历史快讯 (hidden)"), "-",
                                 QStringLiteral("软件升级"), "-", QStringLiteral("退出")}));
}

TEST_F(ClientWindow, EachTabLoadsItsPortalPath) {
    // Starts at 1 because the window opens on tab 0, and comes back to 0 at the end to make that a
    // real change. Position 6 is left out: the chat tab loads nothing in this browser and has its
    // own test.
    for (size_t position : {1, 2, 3, 4, 5, 0}) {
        // Without this the return to position 0 would pass at once on the load recorded by SetUp.
        m_loaded.clear();
        m_window->mlsknpgcntrl1->SetCurrentIndex(int(position));
        const QString path = QString::fromLatin1(kPortalTabs[position].path);
        ASSERT_TRUE(WaitForLoad(PortalUrl(path))) << path.toStdString();
        // The first page is asked for twice, once at the start and once on the return to its tab;
        // the others once each, which also shows that a tab change does not load a page twice.
        EXPECT_EQ(m_server->Requests().count(path), position == 0 ? 2 : 1) << path.toStdString();
    }
    // The strip was 81 high on the start page and has grown to 86 after the first change; it keeps
    // that height when the first tab is chosen again.
    EXPECT_EQ(m_window->mlsknpgcntrl1->height(), 86);
    EXPECT_TRUE(m_shell.opened.isEmpty());
}

// Moves to another tab first, so that "leaves the page" is tested against a page other than the
// one shown at the start.
TEST_F(ClientWindow, TheChatTabOpensOutsideAndLeavesThePage) {
    m_window->mlsknpgcntrl1->SetCurrentIndex(2);
    ASSERT_TRUE(WaitForLoad(PortalUrl("/freight/freightcomlist.html")));
    const int requests = int(m_server->Requests().size());

    m_window->mlsknpgcntrl1->SetCurrentIndex(6);
    // Nothing signals that a load did not happen, so the test gives a wrong one half a second to
    // show up.
    PumpWait(500);
    // Joined from the two chat settings SetUp wrote: the base address with its closing slash, and
    // the website id at the end of the query.
    EXPECT_EQ(m_shell.opened, QList<QUrl>{PortalUrl("/vclient/chat/?websiteid=kvr-test")});
    EXPECT_EQ(m_window->wb1->url(), PortalUrl("/freight/freightcomlist.html"));
    // Looks only at requests made since the chat tab was chosen. Late requests for other parts of
    // the open page may still arrive and are allowed; one for the chat page is not.
    for (qsizetype i = requests; i < m_server->Requests().size(); ++i)
        EXPECT_FALSE(m_server->Requests()[i].startsWith("/vclient/chat")) << m_server->Requests()[i].toStdString();
}

TEST_F(ClientWindow, PopUpsGoOutsideForChatsAndIntoTheBrowserOtherwise) {
    const QByteArray page = R"(<html><body>
        <a id="chat" href="/VClient/Chat/?WebsiteId=kvr-test" target="_blank">chat</a>
        <a id="im" href="http://im-click.test/msgrd?v=3&uin=42" target="_blank">im</a>
        <a id="rates" href="/freight/freightcomlist.html" target="_blank">rates</a>
        </body></html>)";
    // One way for a page to ask for a new window, with the place its address must end up. When
    // outside is null the address has to load in the main view instead.
    struct Case {
        const char* script;
        const char* outside;   // address opened in the user's browser, or null
        const char* inBrowser; // page the browser shows afterwards
    };
    // The chat link differs in case from the address the chat tab opens, and must be recognised
    // yet passed on as the page wrote it. The last case opens an empty window and names its
    // address afterwards, so the decision cannot be made when the window is asked for.
    const Case cases[] = {
        {"document.getElementById('chat').click()", "/VClient/Chat/?WebsiteId=kvr-test", "/popups.html"},
        {"document.getElementById('im').click()", "http://im-click.test/msgrd?v=3&uin=42", "/popups.html"},
        {"document.getElementById('rates').click()", nullptr, "/freight/freightcomlist.html"},
        {"window.open('/tool/toolindex.html?from=popup', 'other', 'width=300')", nullptr,
         "/tool/toolindex.html?from=popup"},
        {"window.open().location.href = '/tool/toolindex.html?from=blank'", nullptr, "/tool/toolindex.html?from=blank"},
    };
    // Taken before the pop-ups: the count must be the same after each case, as no case may leave a
    // window of its own on the desktop.
    const int topLevels = int(QApplication::topLevelWidgets().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        OpenPage("/popups.html", page);
        // Cleared after the page has loaded, so that whatever the lists hold later comes from the
        // script. It also makes the next round's OpenPage wait for a fresh load of the same
        // address.
        m_shell.opened.clear();
        m_loaded.clear();
        RunScript(c.script);
        if (c.outside) {
            ASSERT_TRUE(WaitFor([&] { return !m_shell.opened.isEmpty(); }, kLoadTimeoutMs));
            const QString outside = QString::fromLatin1(c.outside);
            // A case that starts with a slash is a path on the portal, whose address differs from
            // run to run; the other is complete already.
            EXPECT_EQ(m_shell.opened, QList<QUrl>{outside.startsWith('/') ? PortalUrl(outside) : QUrl(outside)});
            PumpWait(300);
            EXPECT_TRUE(m_loaded.isEmpty());
        } else {
            ASSERT_TRUE(WaitForLoad(PortalUrl(c.inBrowser)));
            EXPECT_TRUE(m_shell.opened.isEmpty());
        }
        EXPECT_EQ(m_window->wb1->url(), PortalUrl(c.inBrowser));
        EXPECT_EQ(QApplication::topLevelWidgets().size(), topLevels);
    }
}

// Adds a large file to the portal and records each text the notice shows while it arrives. The
// save dialog is answered from a timer, because it appears in the middle of the program's own
// handling, where the test has no turn.
class Download : public ClientWindow {
protected:
    void SetUp() override {
        ClientWindow::SetUp();
        m_body.resize(2'500'000);
        // The product alone repeats every 256 bytes; adding i / 251 shifts the pattern, so a block
        // that is lost, doubled or out of place changes the comparison. For example byte 0 is 0,
        // while byte 256 is (1792 + 1) & 0xff = 1.
        for (qsizetype i = 0; i < m_body.size(); ++i)
            m_body[i] = char((i * 7 + i / 251) & 0xff);
        // The attachment header makes the browser download the file instead of showing it, and its
        // name, with a space in it, is what the save dialog has to suggest.
        m_server->AddPage("/files/big.bin", "application/octet-stream", m_body,
                          "Content-Disposition: attachment; filename=\"rates big.bin\"\r\n");
        // Connected after the window's own handlers, these see the notice as each step leaves it.
        QWebEngineProfile* profile = m_window->wb1->page()->profile();
        QObject::connect(profile, &QWebEngineProfile::downloadRequested, m_window.get(),
                         [this](QWebEngineDownloadRequest* download) {
                             RecordNotice();
                             m_download = download;
                             QObject::connect(download, &QWebEngineDownloadRequest::receivedBytesChanged,
                                              m_window.get(), [this] { RecordNotice(); });
                             QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, m_window.get(),
                                              [this] {
                                                  RecordNotice();
                                                  m_finished = true;
                                              });
                         });
    }

    void RecordNotice() {
        const QString text = frm_showmsg->MlSkinLabel1->text();
        // Drops only a repeat of the latest text. Progress signals that leave the shown number
        // unchanged add nothing, while a text that returns after another one is kept.
        if (m_noticeTexts.isEmpty() || m_noticeTexts.last() != text)
            m_noticeTexts << text;
    }

    // Answers the save dialog when it shows: with path, or cancelled when path is empty.
    void AnswerSaveDialog(const QString& path) {
        // Owned by the window, so it goes with it if no dialog ever shows. The handler takes path
        // by value, as this function has returned long before the first tick.
        auto* poll = new QTimer(m_window.get());
        QObject::connect(poll, &QTimer::timeout, poll, [this, poll, path] {
            QFileDialog* dialog = m_window->SaveDialog1;
            if (!dialog->isVisible())
                return;
            // Read before the first step changes the dialog's name field, and kept from then on:
            // this is the name the program proposed, not the one typed here.
            if (m_suggested.isEmpty())
                m_suggested = dialog->selectedFiles().value(0);
            // The timer is the sender of the running handler, so it is released with deleteLater
            // rather than deleted on the spot.
            if (StepSaveDialog(dialog, path))
                poll->deleteLater();
        });
        poll->start(20);
    }

    // One step of answering a visible save dialog as a user would; true once it is answered.
    static bool StepSaveDialog(QFileDialog* dialog, const QString& path) {
        if (path.isEmpty()) {
            dialog->reject();
            return true;
        }
        // The folder first, then the name typed as a user would: selectFile leaves the name alone
        // once its field has the focus.
        const QFileInfo target(path);
        // Each change is left to take effect until the next call, and checked again there. With
        // the dialog open on another folder, the first call sets the folder, the second types the
        // name, and the third finds the selection equal to path and accepts.
        if (dialog->directory().absolutePath() != target.absolutePath()) {
            dialog->setDirectory(target.absolutePath());
            return false;
        }
        if (dialog->selectedFiles().value(0) != path) {
            // The field is looked up by the name it has in Qt's own file dialog. Were it absent,
            // the steps would go on answering false and the calling test would run into its time
            // limit.
            if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(target.fileName());
            return false;
        }
        // accept is protected in QFileDialog but public in QDialog. As it is virtual, the call
        // through the base still runs the file dialog's own version.
        static_cast<QDialog*>(dialog)->accept(); // as the Save button does
        return true;
    }

    QByteArray m_body;
    QString m_suggested;
    QStringList m_noticeTexts;
    // The request belongs to the browser, not the test; the pointer turns null should it be
    // deleted first.
    QPointer<QWebEngineDownloadRequest> m_download;
    bool m_finished = false;
};

TEST_F(Download, ArrivesWholeWhileTheNoticeCountsKilobytes) {
    const QString target = AppFolder() + "saved.bin";
    // Set up before the load, since the dialog may show during the wait that follows.
    AnswerSaveDialog(target);
    m_window->wb1->load(PortalUrl("/files/big.bin"));

    ASSERT_TRUE(WaitFor([&] { return m_finished; }, kLoadTimeoutMs));
    // Finished also covers cancelled and interrupted downloads, so the state is checked before the
    // file is looked at.
    ASSERT_EQ(m_download->state(), QWebEngineDownloadRequest::DownloadCompleted)
        << m_download->interruptReasonString().toStdString();
    EXPECT_TRUE(m_suggested.endsWith("rates big.bin")) << m_suggested.toStdString();
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly))
        << (m_download->downloadDirectory() + " | " + m_download->downloadFileName() + " | " +
            QDir(AppFolder()).entryList().join(","))
               .toStdString();
    EXPECT_TRUE(saved.readAll() == m_body);
    // The name a browser would pick to avoid an existing file: its absence shows that the download
    // went to the chosen path itself.
    EXPECT_FALSE(QFile::exists(AppFolder() + "saved (1).bin"));

    // At least the preparation, one count and the completion. How many counts lie between depends
    // on how the bytes arrive, so only the first text and the last two are compared.
    ASSERT_GE(m_noticeTexts.size(), 3);
    EXPECT_EQ(m_noticeTexts.first(), QStringLiteral("准备下载文件"));
    // A kilobyte is 1000 bytes here: 2,500,000 / 1000 = 2500, where 1024 would give 2441. The last
    // count must be the full size, not the one before the final piece.
    EXPECT_EQ(m_noticeTexts[m_noticeTexts.size() - 2], QStringLiteral("文件下载中,已下载: 2500 Kb"));
    EXPECT_EQ(m_noticeTexts.last(), QStringLiteral("文件已下载完成"));
    // The completion is shown for two seconds, then the notice goes away.
    EXPECT_TRUE(frm_showmsg->isVisible());
    // Brackets the two seconds: the notice must still be up after 1.5 s and be gone by about 3 s,
    // which leaves room for a slow machine.
    PumpWait(1500);
    EXPECT_TRUE(frm_showmsg->isVisible());
    EXPECT_TRUE(WaitFor([] { return !frm_showmsg->isVisible(); }, 1500));
    // The page that asked for the download stays.
    EXPECT_EQ(m_window->wb1->url(), PortalUrl("/clientindex.html"));
}

TEST_F(Download, CancelledInTheDialogWritesNothing) {
    AnswerSaveDialog(QString());
    m_window->wb1->load(PortalUrl("/files/big.bin"));
    ASSERT_TRUE(WaitFor([&] { return !m_noticeTexts.isEmpty(); }, kLoadTimeoutMs));
    // Time for a file, a further notice text or the hiding of the notice to happen, since the
    // checks below expect none of them.
    PumpWait(1000);
    EXPECT_FALSE(QFile::exists(m_suggested));
    EXPECT_EQ(m_noticeTexts, QStringList{QStringLiteral("准备下载文件")});
    // Cancelling leaves the notice up with its first text; it is the completion that makes it go
    // away.
    EXPECT_TRUE(frm_showmsg->isVisible());
}

// A second download asked for while the first one's dialog is open: the browser holds it until that
// dialog is answered, then asks for its own, and both arrive.
TEST_F(Download, TwoDownloadsInARowBothArriveWhole) {
    // Another size and another pattern than m_body, so two files saved under each other's names
    // would not pass.
    QByteArray small(300'000, Qt::Uninitialized);
    for (qsizetype i = 0; i < small.size(); ++i)
        small[i] = char((i * 13 + 5) & 0xff);
    m_server->AddPage("/files/small.bin", "application/octet-stream", small,
                      "Content-Disposition: attachment; filename=\"small.bin\"\r\n");
    // The test keeps its own list, as the fixture's m_download and m_finished hold one download
    // only and the second would overwrite the first.
    QList<QPointer<QWebEngineDownloadRequest>> downloads;
    QObject::connect(m_window->wb1->page()->profile(), &QWebEngineProfile::downloadRequested, m_window.get(),
                     [&](QWebEngineDownloadRequest* download) { downloads << download; });
    const QString first = AppFolder() + "first.bin", second = AppFolder() + "second.bin";
    int dialogsAnswered = 0;
    bool secondAsked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Runs inside the dialog's own event loop too, which is how it gets a turn while the
        // dialog is open. No modal window, or one of another kind, gives null and the tick does
        // nothing.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (!secondAsked) {
            // Set before the script is sent, so later ticks cannot ask again. The script is sent
            // without waiting for its result, unlike RunScript, which would pump events inside
            // this handler.
            secondAsked = true; // the page asks for another file while the first dialog is open
            m_window->wb1->page()->runJavaScript("const a = document.createElement('a'); a.href = "
                                                 "'/files/small.bin'; a.download = ''; a.click();");
        }
        // The count goes up only when a dialog has been answered, not with each step, so all steps
        // of the first dialog use the first path and those of the next one use the second.
        if (StepSaveDialog(dialog, dialogsAnswered == 0 ? first : second))
            ++dialogsAnswered;
    });
    poll.start(20);
    m_window->wb1->load(PortalUrl("/files/big.bin"));
    ASSERT_TRUE(WaitFor(
        [&] {
            // A request that was deleted reads as null and counts as not finished. Finished does
            // not mean successful; the comparison of the saved files settles that.
            return downloads.size() == 2 &&
                   std::all_of(downloads.begin(), downloads.end(), [](const auto& d) { return d && d->isFinished(); });
        },
        kLoadTimeoutMs))
        << downloads.size() << " downloads asked for";
    for (const auto& [path, body] : {std::pair{first, m_body}, std::pair{second, small}}) {
        QFile saved(path);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_TRUE(saved.readAll() == body) << path.toStdString();
    }
}

// Nothing waits for the completion notice to go: "退出" chosen while it is up ends the program at once.
TEST_F(Download, ExitChosenDuringTheCompletionNoticeEndsAtOnce) {
    AnswerSaveDialog(AppFolder() + "saved.bin");
    // Not valid until started, so it doubles as the mark that the exit has been chosen and keeps
    // later ticks from choosing it again.
    QElapsedTimer sinceExit;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The notice pointer is tested first, as this timer keeps ticking while the program is on
        // its way out.
        if (!sinceExit.isValid() && frm_showmsg && frm_showmsg->isVisible() &&
            frm_showmsg->MlSkinLabel1->text() == QStringLiteral("文件已下载完成")) {
            sinceExit.start();
            m_window->N3->trigger();
        }
    });
    poll.start(10);
    QTimer::singleShot(0, [&] { m_window->wb1->load(PortalUrl("/files/big.bin")); });
    // Ends a loop that would otherwise hang, with a code that fails the check below.
    QTimer::singleShot(kLoadTimeoutMs, [] { QCoreApplication::exit(2); }); // never reached when all goes well
    EXPECT_EQ(QApplication::exec(), 0);
    ASSERT_TRUE(sinceExit.isValid());
    // The notice stays for two seconds, so ending within one shows that the exit did not wait for
    // it.
    EXPECT_LT(sinceExit.elapsed(), 1000);
}

TEST_F(ClientWindow, ThePortalsOwnErrorPagesAreShownAsSent) {
    for (const QByteArray status : {"404 Not Found", "500 Internal Server Error"}) {
        SCOPED_TRACE(status.toStdString());
        // Made from the three digits, as in /status-404.html, so each round has an address of its
        // own.
        const QString path = "/status-" + QString::fromLatin1(status.left(3)) + ".html";
        m_server->AddPage(path, "text/html; charset=utf-8",
                          "<html><body><p id=\"portal-page\">" + status + "</p></body></html>", {}, status);
        m_loaded.clear();
        m_window->wb1->load(PortalUrl(path));
        ASSERT_TRUE(WaitForLoad(PortalUrl(path)));
        PumpWait(500); // time for a replacement, were there one
        EXPECT_FALSE(m_loaded.contains(ErrorPageUrl()));
        EXPECT_EQ(m_window->wb1->url(), PortalUrl(path));
        // The address alone would not prove it: the text comes from the portal's own body, so this
        // page and no built-in one is on show.
        EXPECT_EQ(RunScript("document.getElementById('portal-page').textContent").toString(), status);
    }
}

// Only web addresses leave the program, and only through its own rule: links to other schemes,
// clicked as a user clicks them, open nothing and leave the page as it is.
TEST_F(ClientWindow, LinksToOtherSchemesOpenNothing) {
    // A second recorder, for the schemes the links below use, next to the fixture's own. It shows
    // whether an address went to the desktop, and both lists must stay empty.
    ShellRecorder desktop({"mailto", "fdtest", "file"});
    OpenPage("/links.html", R"(<html><body style="margin:0">
        <a id="mail" href="mailto:rates@example.com" style="display:block;height:40px">mail</a>
        <a id="custom" href="fdtest://run?program=xterm" style="display:block;height:40px">custom</a>
        <a id="file" href="file:///etc/hostname" style="display:block;height:40px">file</a>
        <a id="mail-popup" href="mailto:desk@example.com" target="_blank" style="display:block;height:40px">popup</a>
        </body></html>)");
    // A page a script makes up is no page to show at the top, where it would pass for another site.
    RunScript("window.open('data:text/html,<h1>Sign in to your bank</h1>'); 0");
    PumpWait(700);
    EXPECT_EQ(m_window->wb1->url(), PortalUrl("/links.html"));

    // The view passes its input on to an inner widget; a click sent to the view itself would not
    // reach the page.
    QWidget* surface = m_window->wb1->focusProxy();
    ASSERT_NE(surface, nullptr);
    for (const char* id : {"mail", "custom", "file", "mail-popup"}) {
        SCOPED_TRACE(id);
        // The middle of the link in page coordinates. With no margin and links 40 high, the first
        // is clicked at y = 20 and the second at y = 60; the page is not scrolled, so these are
        // the widget's coordinates as well.
        const QVariantList box =
            RunScript(QString("(r => [r.left + r.width / 2, r.top + r.height / 2])(document.getElementById('%1')"
                              ".getBoundingClientRect())")
                          .arg(id))
                .toList();
        // An unanswered script gives an empty list, which must not be indexed below.
        ASSERT_EQ(box.size(), 2);
        QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(box[0].toInt(), box[1].toInt()));
        PumpWait(700);
        EXPECT_TRUE(desktop.opened.isEmpty()) << desktop.opened.value(0).toString().toStdString();
        EXPECT_TRUE(m_shell.opened.isEmpty());
        EXPECT_EQ(m_window->wb1->url(), PortalUrl("/links.html"));
    }
}

// Each would hold a hidden page (and its renderer) until the main page went: they go when the page
// that opened them moves on, while one that learns its address a while later still gets there.
TEST_F(ClientWindow, WindowsOpenedWithoutAnAddressAreReleased) {
    // Counts the pages held as children of the main page, at any depth, which is where windows
    // without an address wait. They are not widgets, so a count of top-level windows would miss
    // them.
    const auto popups = [&] { return m_window->wb1->page()->findChildren<QWebEnginePage*>().size(); };
    ASSERT_EQ(popups(), 0);
    RunScript("for (let i = 0; i < 3; ++i) window.open(); 0");
    ASSERT_TRUE(WaitFor([&] { return popups() == 3; }, 5000));
    PumpWait(300);
    EXPECT_EQ(popups(), 3); // none of them goes before its opener moves on
    // A tab change loads another page in the main view, and that is the opener moving on.
    m_window->mlsknpgcntrl1->SetCurrentIndex(2);
    ASSERT_TRUE(WaitForLoad(PortalUrl("/freight/freightcomlist.html")));
    EXPECT_TRUE(WaitFor([&] { return popups() == 0; }, 5000)) << popups() << " still alive";

    m_loaded.clear();
    // The opener stays where it is for the 1.5 s, so the empty window has to outlive the wait.
    // Once its address has been taken over by the main view, its page must go too.
    RunScript(
        "const w = window.open(); setTimeout(() => { w.location.href = '/tool/toolindex.html?from=late'; }, 1500); 0");
    EXPECT_TRUE(WaitForLoad(PortalUrl("/tool/toolindex.html?from=late")));
    EXPECT_TRUE(WaitFor([&] { return popups() == 0; }, 5000));
}

TEST_F(ClientWindow, AFailedLoadShowsTheProgramsErrorPage) {
    m_server->close(); // the portal goes away: the next tab cannot be loaded
    m_window->mlsknpgcntrl1->SetCurrentIndex(1);
    ASSERT_TRUE(WaitForLoad(ErrorPageUrl()));
    // Looks for an element of the page, so that a blank view at the right address does not pass.
    EXPECT_EQ(RunScript("document.getElementById('client-error') !== null").toBool(), true);
}

TEST_F(ClientWindow, TheDcefSchemeServesFilesOfTheProgramFolderOnly) {
    m_window->wb1->load(QUrl("dcef://app/error/client_error.html"));
    ASSERT_TRUE(WaitForLoad(QUrl("dcef://app/error/client_error.html")));
    EXPECT_EQ(RunScript("document.getElementById('client-error') !== null").toBool(), true);

    // A link inside the program folder that leads out of it. The address looks harmless as text,
    // so the refusal has to rest on where the file really lies.
    ASSERT_TRUE(QFile::link("/etc", AppFolder() + "outside"));
    m_window->wb1->load(QUrl("dcef://app/outside/hostname"));
    ASSERT_TRUE(WaitForLoad(QUrl("dcef://app/outside/hostname")));
    // The refusal is a page of its own at the requested address, which is why the wait above is
    // for that address and not for the error page.
    EXPECT_EQ(RunScript("document.querySelector('h1').textContent").toString(), "Not found");

    // The browser's own data (its cookie store among it) and the settings are not the scheme's.
    ASSERT_TRUE(QDir(AppFolder()).mkpath("cache"));
    for (const char* url : {"dcef://app/cache/", "dcef://app/confing.ini"}) {
        m_window->wb1->load(QUrl(url));
        ASSERT_TRUE(WaitForLoad(QUrl(url)));
        EXPECT_EQ(RunScript("document.querySelector('h1').textContent").toString(), "Not found") << url;
    }
}

TEST_F(ClientWindow, OnlyAPayloadOfExactlyShowBringsTheWindowBack) {
    m_window->hide();
    // The count is in 16-bit units and includes the closing zero: "Show" with 5 units gives 10
    // bytes. That zero is part of the payload.
    auto utf16 = [](const char16_t* text, qsizetype units) {
        return QByteArray(reinterpret_cast<const char*>(text), units * 2);
    };
    // Each is near the right payload in one respect: the case of a letter, a trailing space, a
    // missing letter, one byte per character, or nothing at all.
    for (const QByteArray& payload : {utf16(u"Show", 5), utf16(u"show ", 6), utf16(u"SHOW", 5), utf16(u"sho", 4),
                                      QByteArray("show"), QByteArray()}) {
        m_window->WMCopyData(payload);
        PumpWait(50);
        EXPECT_FALSE(m_window->isVisible()) << payload.toHex().toStdString();
    }
    m_window->WMCopyData(SingleInstance::ShowPayload());
    EXPECT_TRUE(m_window->isVisible());
}

TEST_F(ClientWindow, ASecondStartShowsTheHiddenWindowAndEndsWithCodeZero) {
    SingleInstance instance(QString::fromUtf16(kInstanceMutexName));
    // The test needs the lock for itself: with another instance running for this user, the second
    // start would hand over to that one.
    ASSERT_EQ(instance.Claim(), SingleInstance::TClaim::First);
    StartMainWindow(instance, *m_window);
    // Hidden after the start-up call, so that only the hand-over can make it visible again.
    m_window->hide();

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY"); // the hand-over needs no display
    second.setProcessEnvironment(environment);
    second.start(FD_CLIENT_PATH);
    ASSERT_TRUE(second.waitForStarted());
    // The first instance answers from this thread's event loop: wait without blocking it.
    ASSERT_TRUE(WaitFor([&] { return second.state() == QProcess::NotRunning; }, kLoadTimeoutMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    // The second process may end before this one has handled the request, so the window gets a
    // moment more.
    EXPECT_TRUE(WaitFor([&] { return m_window->isVisible(); }, 2000));
}

// A start that cannot take the lock for another reason than a running first instance neither hands
// over to nobody nor ends with code 0: it says why and goes on.
TEST(ClientStart, ALockThatCannotBeTakenIsReportedAndTheStartGoesOn) {
    QTemporaryDir runtime;
    // Made only to learn the channel's name, and gone at the end of the line without having
    // claimed anything.
    const QString channel = SingleInstance(QString::fromUtf16(kInstanceMutexName)).ChannelName();
    // A folder stands where the lock file belongs, so it can be neither created nor opened as a
    // file. The private runtime folder keeps this away from the user's real lock.
    ASSERT_TRUE(QDir(runtime.path()).mkpath(channel + ".lock")); // a lock that can be neither taken nor read
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    client.setProcessEnvironment(environment);
    client.start(FD_CLIENT_PATH);
    ASSERT_TRUE(client.waitForStarted());
    QByteArray said;
    EXPECT_TRUE(WaitFor(
        [&] {
            // Each read takes what has arrived since the last one, so the pieces are joined: the
            // message may come in several parts. The wait also ends when the client does, rather
            // than running out its time.
            said += client.readAllStandardError();
            return said.contains("cannot be taken") || client.state() == QProcess::NotRunning;
        },
        kLoadTimeoutMs))
        << said.toStdString();
    EXPECT_TRUE(said.contains("one start per user cannot be taken")) << said.toStdString();
    // The message alone is not enough; the client must still be running a second after it.
    PumpWait(1000);
    EXPECT_EQ(client.state(), QProcess::Running) << "ended with code " << client.exitCode();
    client.kill();
    client.waitForFinished();
}

// A live process holds the lock but takes no hand-over: the start says so and does not report success.
TEST(ClientStart, AHandOverNobodyTakesIsReportedWithANonZeroCode) {
    QTemporaryDir runtime;
    const QString channel = SingleInstance(QString::fromUtf16(kInstanceMutexName)).ChannelName();
    QFile lock(runtime.path() + "/" + channel + ".lock");
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    // Three lines as QLockFile writes them: process id, program name and host name. An id that is
    // alive on this same host keeps the lock from being taken for a stale one.
    lock.write(QByteArray::number(QCoreApplication::applicationPid()) + "\ngui_tests\n" +
               QSysInfo::machineHostName().toUtf8() + "\n"); // this test process: alive, and no listener
    lock.close();
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    // Without a display the client cannot open a window, so it has to end on the hand-over's
    // result.
    environment.remove("DISPLAY");
    client.setProcessEnvironment(environment);
    client.start(FD_CLIENT_PATH);
    ASSERT_TRUE(client.waitForStarted());
    ASSERT_TRUE(WaitFor([&] { return client.state() == QProcess::NotRunning; }, kLoadTimeoutMs));
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_TRUE(client.readAllStandardError().contains("the running instance did not answer"));
}

TEST_F(ClientWindow, ANoticeSlidesUpAndKeepsItsCollapsedHeight) {
    ShowNotice("first");
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The timer runs as long as the notice slides, so its stop marks the final position.
    ASSERT_TRUE(WaitFor([] { return !frm_showmsg->tmr1.isActive(); }, 10000));
    EXPECT_LE(frm_showmsg->y(), screen.height() - 100);
    // With a screen 1080 high the notice must stop at 980 or 979: the slide ends at the first step
    // that reaches 100 above the lower edge, and may pass it by a pixel.
    EXPECT_GT(frm_showmsg->y(), screen.height() - 100 - 2);
    EXPECT_EQ(frm_showmsg->x(), screen.width() - frm_showmsg->width() - 1);
    // The notice rises to 100 above the edge but its own height remains 20, here and when it is
    // shown again.
    EXPECT_EQ(frm_showmsg->height(), 20);

    ShowNotice("second");
    // Read with no events in between, so the timer has not moved it yet: a second notice starts
    // again from the lower end of the area free of panels, not from where the first one stopped.
    EXPECT_EQ(frm_showmsg->y(), QGuiApplication::primaryScreen()->availableGeometry().height());
    EXPECT_EQ(frm_showmsg->height(), 20);
    EXPECT_EQ(frm_showmsg->MlSkinLabel1->text(), "second");
}

TEST_F(ClientWindow, WithoutATrayClosingMinimisesAndOnlyExitEndsTheProgram) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this display has a tray";
    CloseThenExit([&] { EXPECT_TRUE(m_window->isMinimized()); });
}

TEST_F(ClientWindow, AnExceptionFromAnEventHandlerIsShownAndTheProgramGoesOn) {
    QString shown;
    auto* poll = new QTimer(m_window.get());
    QObject::connect(poll, &QTimer::timeout, poll, [&] {
        // The message box is modal and runs its own loop, so it has to be dismissed from a timer;
        // its text is kept before it goes.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    poll->start(20);
    // Thrown from the event loop, not from the test body, which is the path an error in one of the
    // program's handlers takes.
    QTimer::singleShot(0, [] { throw std::runtime_error("rates table is empty"); });
    ASSERT_TRUE(WaitFor([&] { return !shown.isEmpty(); }, 5000));
    EXPECT_EQ(shown, "rates table is empty");
    // A working tab afterwards shows that the browser and the event loop survived the exception.
    m_window->mlsknpgcntrl1->SetCurrentIndex(3);
    EXPECT_TRUE(WaitForLoad(PortalUrl("/tool/toolindex.html?showhead=2")));
}

// A desktop with a tray: a tray host runs on this test's display.
class ClientWindowInTray : public ClientWindow {
protected:
    // The tray must be up before the window is made. A started process is not yet a tray, so the
    // second wait asks the desktop itself.
    void SetUp() override {
        m_trayHost.start("trayer", {"--SetDockType", "false", "--transparent", "false"});
        ASSERT_TRUE(m_trayHost.waitForStarted()) << "trayer is needed for the tray tests";
        ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
        ClientWindow::SetUp();
    }
    // The window goes before the host, so its icon is removed from a tray that still exists.
    void TearDown() override {
        ClientWindow::TearDown();
        m_trayHost.kill();
        m_trayHost.waitForFinished();
    }

    // The widget the tray shows the icon in.
    QWidget* TrayIconWidget() const {
        // Qt gives no access to the widget behind a tray icon, so it is found by its place: a
        // visible top-level widget, other than the main window, with exactly the icon's geometry.
        // The answer is null when there is none.
        const QRect icon = m_window->TrayIcon1->geometry();
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->geometry() == icon && widget != m_window.get())
                return widget;
        return nullptr;
    }

    QProcess m_trayHost;
};

TEST_F(ClientWindowInTray, ClosingAndMinimisingHideAndAClickOnTheIconShows) {
    // The icon has no place until the tray has taken it in, and the lookup below depends on that
    // place.
    ASSERT_TRUE(WaitFor([&] { return m_window->TrayIcon1->geometry().isValid(); }, 10000));
    m_window->close();
    EXPECT_FALSE(m_window->isVisible());

    QWidget* icon = TrayIconWidget();
    ASSERT_NE(icon, nullptr);
    QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
    EXPECT_TRUE(WaitFor([&] { return m_window->isVisible(); }, 2000));

    m_window->SystemButtonWidget(TSkinForm::Minimise)->click();
    EXPECT_FALSE(m_window->isVisible());
    // With a tray, minimising hides the window altogether rather than leaving it as a minimised
    // one.
    EXPECT_FALSE(m_window->isMinimized());
    m_window->N1->trigger();
    EXPECT_TRUE(m_window->isVisible());
}

TEST_F(ClientWindowInTray, OnlyExitEndsTheProgram) {
    // The same sequence as without a tray, but here the closed window must be hidden, and the loop
    // has to go on with no window showing.
    CloseThenExit([&] { EXPECT_FALSE(m_window->isVisible()); });
}

} // namespace
