/*
 * Takes an upgrade from the button or Timer1 to the program's restart. The click starts the
 * engine, which calls back into this window: the version check downloads a newer build through ftp
 * and passes it to ReplaceSelf, BeforeRestart runs the main window's exit sequence, and completion
 * either announces the restart or shows the window again. Upgrading and m_restarting carry the
 * state from one callback to the next. ProgramEnding is asked before the download and again after
 * the pause that follows it, since events run during that pause.
 */
#include "frmupgrade.h"

#include "PumpWait.h"
#include "_var.h"
#include "frmshowmsg.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <exception>

Q_LOGGING_CATEGORY(lcUpgradeWindow, "freightdesk.upgrade", QtWarningMsg)

namespace {

constexpr QSize kClientSize(439, 224);
constexpr int kTitleBarHeight = 24;

} // namespace

Tfrm_upgrade::Tfrm_upgrade(TUserConnection* userconn, const QByteArray& publisherKey, bool installedBySystem,
                           TMainWindowHooks mainWindow, QWidget* parent)
    : TSkinForm(kTitleBarHeight, Close, false, parent), m_mainWindow(std::move(mainWindow)) {
    setObjectName("frm_upgrade");
    // Closing must not destroy the window: the engine and the transfer are its members, and their
    // callbacks capture this.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("TMwUpgrade控件测试程序"));
    TitleLabel()->setText(QStringLiteral("KelvoraFreightdesk"));
    TitleLabel()->setStyleSheet("color: white; font-size: 13px; font-weight: bold;");
    // The size is fixed, at 439 by 248 pixels with the title bar, before the window is centred,
    // because rect() below has to give the final size.
    setFixedSize(kClientSize.width(), kClientSize.height() + kTitleBarHeight);
    if (const QScreen* desktop = screen())
        move(desktop->availableGeometry().center() - rect().center());

    Memo1 = new QPlainTextEdit(Client());
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    Memo1->setGeometry(0, 0, kClientSize.width(), 153);
    Memo1->setStyleSheet("background: white; font-size: 14px;");
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Label1 = new QLabel(QStringLiteral("下载进度"), Client());
    Label1->move(3, 166);
    ProgressBar2 = new QProgressBar(Client());
    ProgressBar2->setObjectName("ProgressBar2");
    ProgressBar2->setGeometry(57, 165, 379, 14);
    ProgressBar2->setValue(0);
    ProgressBar2->setTextVisible(false);
    MlSkinButton1 = new QPushButton(QStringLiteral("开始升级"), Client());
    MlSkinButton1->setObjectName("MlSkinButton1");
    MlSkinButton1->setGeometry(94, 188, 141, 29);
    MlSkinButton2 = new QPushButton(QStringLiteral("取消"), Client());
    MlSkinButton2->setObjectName("MlSkinButton2");
    MlSkinButton2->setGeometry(296, 188, 73, 29);
    connect(MlSkinButton1, &QPushButton::clicked, this, [this] { MlSkinButton1Click(); });
    connect(MlSkinButton2, &QPushButton::clicked, this, [this] { hide(); });
    OnCloseClick = [this] { hide(); };

    // The constructor sets the interval but does not start the timer. It is a repeating timer that
    // acts once, as Timer1Timer stops it on the first tick.
    Timer1.setInterval(3000);
    Timer1.setSingleShot(false);
    connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });

    Upgrade.SetUserConn(userconn);
    Upgrade.SetTaskTimeout(30);
    Upgrade.SetTargetNodeId("china");
    Upgrade.SetConfigFile("upgradefiles\\config.mcf");
    Upgrade.PublisherKey = publisherKey;
    Upgrade.ProgramVersion = ClientVersion;
    Upgrade.InstalledBySystem = installedBySystem;
    Upgrade.OnCheckModule = [this](TMwUpgrade* sender, const QString& type, const QString& name,
                                   const QString& version) { UpgradeCheckModule(sender, type, name, version); };
    // The engine's own progress is dropped; ProgressBar2 follows the block counts of ftp instead.
    Upgrade.OnUpgradeProgress = [](TMwUpgrade*, int, int) {};
    Upgrade.OnUpgradeComplete = [this](TMwUpgrade* sender) { UpgradeComplete(sender); };
    Upgrade.OnUpgradeFail = [this](TMwUpgrade* sender, const QString& reason) { UpgradeFail(sender, reason); };
    Upgrade.BeforeRestart = [this](TMwUpgrade* sender) { UpgradeBeforeRestart(sender); };
    Upgrade.ReplaceSelfFail = [this](TMwUpgrade* sender, const QString& reason) {
        UpgradeReplaceSelfFail(sender, reason);
    };

    ftp.SetUserConnection(userconn);
    ftp.SetTargetNodeId("china");
    ftp.SetTaskTimeout(30);
    ftp.SetThreadCount(4);
    ftp.SetBlockSize(8192);
    ftp.CompressBlock = false;
    ftp.OnFileTransferProgress = [this](int maxBlocks, int okBlocks) { FileTransferProgress(maxBlocks, okBlocks); };
}

// After this body the members are destroyed in reverse order of declaration, so ftp goes before
// Upgrade. The child widgets go last, in the base class, so the progress bar outlives the
// transfer.
Tfrm_upgrade::~Tfrm_upgrade() {
    // The transfer's workers end before the window they report to.
    ftp.OnFileTransferProgress = nullptr;
}

void Tfrm_upgrade::AddLine(const QString& line) {
    Memo1->appendPlainText(line);
    // The text goes through "%s" so that a percent sign in a failure reason is not read as a
    // format. The category starts at warning level, so these info lines appear only when it is
    // enabled by a logging rule.
    qCInfo(lcUpgradeWindow, "%s", qPrintable(line));
}

// Stopped before the click is carried out, so that no further tick starts a second upgrade while
// this one runs.
void Tfrm_upgrade::Timer1Timer() {
    Timer1.stop();
    MlSkinButton1Click();
}

void Tfrm_upgrade::MlSkinButton1Click() {
    // A program the package manager installed says so before anything is downloaded.
    if (!Upgrade.MayReplaceSelf())
        return;
    Upgrade.StartUpgrade();
}

void Tfrm_upgrade::FileTransferProgress(int maxBlocks, int okBlocks) {
    // Both numbers are copied into the queued call. With this as its context, a call still waiting
    // when the window is destroyed is dropped.
    QMetaObject::invokeMethod(
        this,
        [this, maxBlocks, okBlocks] {
            // The maximum comes first because QProgressBar ignores a value outside its range: at
            // the default range of 0 to 100, block 300 of 500 would not show.
            ProgressBar2->setMaximum(maxBlocks);
            ProgressBar2->setValue(okBlocks);
        },
        Qt::QueuedConnection);
}

void Tfrm_upgrade::UpgradeCheckModule(TMwUpgrade*, const QString&, const QString& moduleName,
                                      const QString& newVersion) {
    // The program is ending (for its restart, or as the user chose): nothing more is fetched nor installed.
    if (ProgramEnding())
        return;
    AddLine(QStringLiteral("当前客户端程序版本：") + FormatVersion(ClientVersion, "0.0"));
    AddLine(QStringLiteral("服务端程序版本：") + newVersion);
    // Compared as numbers, not as text. An equal or older version counts as up to date.
    if (VersionNumber(newVersion) > ClientVersion) {
        // Stays true from here on, even if the download fails, so that UpgradeComplete can tell a
        // failed upgrade from a check that found nothing new.
        Upgrading = true;
        AddLine(QStringLiteral("检测到服务端存在新版本，开始下载文件..."));
        // Stays disabled until UpgradeFail, UpgradeReplaceSelfFail or an UpgradeComplete without
        // restart enables it, so no second click can start another upgrade during the download.
        MlSkinButton1->setEnabled(false);
        // The download goes to this user's private folder.
        const QString folder = Upgrade.DownloadFolder();
        if (folder.isEmpty())
            return;
        // The parts are joined without a separator, so the folder has to end in one. The file
        // takes the running program's name, whatever moduleName is.
        const QString local = folder + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        ftp.MaxFileSize = Upgrade.MaxModuleBytes;
        if (ftp.Download(moduleName, local, 0)) {
            AddLine(QStringLiteral("下载文件成功！开始覆盖自身处理..."));
            PumpWait(2000);
            // The user may have ended the program meanwhile (a logout, say): it must not start again.
            if (ProgramEnding())
                return;
            hide();
            try {
                // An exception ends in the same handler as the engine's own ReplaceSelfFail
                // callback, so both leave a log line and an enabled button.
                Upgrade.ReplaceSelf(local);
            } catch (const std::exception& error) {
                UpgradeReplaceSelfFail(&Upgrade, QString::fromUtf8(error.what()));
            }
        } else {
            AddLine(QStringLiteral("下载文件失败！升级处理失败！失败原因：") + QString::fromUtf8(ftp.ErrorText()));
        }
    } else {
        AddLine(QStringLiteral("当前客户端程序已是最新，无需升级."));
        if (Upgrading)
            hide();
    }
}

void Tfrm_upgrade::UpgradeComplete(TMwUpgrade*) {
    if (!Upgrading)
        return;
    if (m_restarting) {
        AddLine(QStringLiteral("升级处理完成！"));
        ShowNotice(QStringLiteral("升级处理完成,正在重新启动软件。"));
        // The wait runs events, without which tmr1 could not slide the notice up. The main window
        // disappears only after it.
        PumpWait(2000);
        if (m_mainWindow.HideMainWindow)
            m_mainWindow.HideMainWindow();
        return;
    }
    if (ProgramEnding())
        return;
    // A newer build was found but not installed; the log says why. The program goes on as it was: the
    // window (hidden for the replacement, or closed by an older module) shows the failure and gives the
    // button back.
    MlSkinButton1->setEnabled(true);
    show();
    raise();
}

// A missing Exiting hook counts as not exiting. m_restarting is not reset, so after BeforeRestart
// the answer stays true.
bool Tfrm_upgrade::ProgramEnding() const {
    return m_restarting || (m_mainWindow.Exiting && m_mainWindow.Exiting());
}

void Tfrm_upgrade::UpgradeFail(TMwUpgrade*, const QString& failReason) {
    AddLine(QStringLiteral("升级处理失败！失败原因：") + failReason);
    MlSkinButton1->setEnabled(true);
}

void Tfrm_upgrade::UpgradeReplaceSelfFail(TMwUpgrade*, const QString& failReason) {
    AddLine(QStringLiteral("替换本程序失败啦！错误原因=") + failReason);
    MlSkinButton1->setEnabled(true);
}

void Tfrm_upgrade::UpgradeBeforeRestart(TMwUpgrade*) {
    // Set before the exit sequence, so that a callback arriving while it runs already finds the
    // program ending.
    m_restarting = true;
    if (m_mainWindow.ExitSequence)
        m_mainWindow.ExitSequence();
}
