// The upgrade window: it runs the upgrade engine, logs what the engine
// reports, downloads a newer build of the program with a progress bar and
// hands it to the engine, which installs it and restarts the program. A new
// window is made each time it is opened.
#pragma once

#include "FileTransfer.h"
#include "MwUpgrade.h"
#include "SkinForm.h"

#include <QTimer>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TUserConnection;

// What the upgrade window asks of the main window.
struct TMainWindowHooks {
    std::function<void()> ExitSequence;   // ends the program, before its restart
    std::function<void()> HideMainWindow; // once the upgrade is done
    std::function<bool()> Exiting;        // the program is ending (the user chose so): nothing is installed
};

class Tfrm_upgrade : public TSkinForm {
public:
    // publisherKey: the public key the modules must be signed with. installedBySystem: the program is
    // the package manager's to upgrade.
    Tfrm_upgrade(TUserConnection* userconn, const QByteArray& publisherKey, bool installedBySystem,
                 TMainWindowHooks mainWindow, QWidget* parent = nullptr);
    ~Tfrm_upgrade() override;

    QPlainTextEdit* Memo1;
    QLabel* Label1;
    QProgressBar* ProgressBar2;
    QPushButton* MlSkinButton1; // "开始升级"
    QPushButton* MlSkinButton2; // "取消"
    QTimer Timer1;
    TMwUpgrade Upgrade;
    TFileTransfer ftp;
    bool Upgrading = false;

    void Timer1Timer();
    void MlSkinButton1Click();
    void UpgradeCheckModule(TMwUpgrade* sender, const QString& moduleType, const QString& moduleName,
                            const QString& newVersion);
    void UpgradeComplete(TMwUpgrade* sender);
    void UpgradeFail(TMwUpgrade* sender, const QString& failReason);
    void UpgradeReplaceSelfFail(TMwUpgrade* sender, const QString& failReason);
    void UpgradeBeforeRestart(TMwUpgrade* sender);
    // On a transfer worker: hands the numbers to the UI thread and does not wait.
    void FileTransferProgress(int maxBlocks, int okBlocks);

    // The log, one line after the other; also in the logging category "freightdesk.upgrade".
    void AddLine(const QString& line);

private:
    bool ProgramEnding() const;

    TMainWindowHooks m_mainWindow;
    bool m_restarting = false; // the engine started the restart: the program ends
};
