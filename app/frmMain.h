// The main window: the portal's pages in tabs of one embedded browser, the
// tray icon with its menu, and what the browser asks of the program (pop-ups,
// downloads, failed loads). Closing or minimising only hides it; the program
// ends through the tray's "退出".
#pragma once

#include "ClientPaths.h"
#include "PortalSettings.h"
#include "SkinForm.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <memory>

class QAction;
class QFileDialog;
class QMenu;
class QSystemTrayIcon;
class QWebEngineDownloadRequest;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;
class TBackgroundConnection;
class TPictureTabStrip;
class TVersionCheck;
class Tfrm_upgrade;

// The receiver of one confirmed download: reports its progress in the notice
// and its completion. The browser writes the file; the receiver lives until
// the download ends.
class TCefStreamDownloadHandler : public QObject {
public:
    explicit TCefStreamDownloadHandler(QWebEngineDownloadRequest* download);

    // Bytes have arrived: the notice shows how many kilobytes (of 1000 bytes) are in.
    void DataReceived();
    // The download ended; a completed one is announced for two seconds.
    void DownloadComplete();

private:
    QPointer<QWebEngineDownloadRequest> m_download;
};

class Tfrm_main : public TSkinForm {
public:
    // appPath: the program's folder with its trailing separator (confing.ini, error page, cache).
    explicit Tfrm_main(const QString& appPath);
    ~Tfrm_main() override;

    // A payload handed over by a later start: exactly "show" brings the window up.
    void WMCopyData(const QByteArray& payload);
    // Hides the window into the tray; without a tray it is minimised, so it can still be found.
    void HideToTray();
    // Ends the program: the session with the middleware server ends, then the message loop stops
    // and the windows are destroyed.
    void ExitSequence();

    const TPortalSettings& PortalSettings() const { return m_portal; }
    // The session with the middleware server and what runs over it.
    TBackgroundConnection& Middleware() const { return *m_middleware; }
    // The version check five seconds after the start.
    TVersionCheck& VersionChecker() const { return *m_versionCheck; }
    // Opens the upgrade window and starts it three seconds later, when the session is up.
    void StartUpgradeWindow();
    // A new upgrade window, shown, started by nothing.
    Tfrm_upgrade* NewUpgradeWindow();

    QLabel* nclbl1;
    TPictureTabStrip* mlsknpgcntrl1;
    QLabel* logoPanel;
    QWebEngineView* wb1;
    QSystemTrayIcon* TrayIcon1;
    QMenu* pm1;
    QAction* N1;
    QAction* N4;
    QAction* N5;
    QAction* N3;
    QFileDialog* SaveDialog1;

    void mlsknpgcntrl1Change();
    // A new window was asked for: chats go to the user's browser, anything else replaces the page.
    void wb1BeforePopup(const QUrl& url);
    void wb1BeforeDownload(QWebEngineDownloadRequest* download);
    void wb1LoadError(const QWebEngineLoadingInfo& info);
    // The one rule for what the embedded browser may load: web pages, the program's own scheme and
    // error page, the browser's blank page, and script-made pages inside a page (not at its top).
    // Anything else is refused and goes nowhere.
    bool MayShowInBrowser(const QUrl& url, bool isMainFrame) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildTabs();
    void BuildTray();
    void LoadPortalPage(size_t position);
    QUrl ErrorPageUrl() const;

    TClientPaths m_paths;
    TPortalSettings m_portal;
    std::unique_ptr<TBackgroundConnection> m_middleware;
    std::unique_ptr<TVersionCheck> m_versionCheck;
    QByteArray m_publisherKey;
    qint64 m_maxModuleBytes; // the largest upgrade module downloaded
    bool m_exiting = false;
    QWebEngineProfile* m_profile;
};
