#include "frmMain.h"

#include "BackgroundConnection.h"
#include "ClientPaths.h"
#include "FileScheme.h"
#include "MessageBox.h"
#include "PictureTabStrip.h"
#include "Pictures.h"
#include "PortalTabs.h"
#include "ShellOpen.h"
#include "SingleInstance.h"
#include "VersionCheck.h"
#include "_var.h"
#include "frmmsg.h"
#include "frmshowmsg.h"
#include "frmupgrade.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <memory>

namespace {

constexpr int kTitleBarHeight = 32;
constexpr QSize kDesignSize(1085, 683);
constexpr QSize kMinimumSize(877, 531);
constexpr int kTabStripHeight = 81;
constexpr int kSelectedTabStripHeight = 86;
constexpr QSize kLogoPanelSize(211, 81);
constexpr int kChromiumAborted = -3; // a load replaced by another navigation or turned into a download
// How long a window opened without an address may wait for one: a script may set it once an
// answer of its server is in.
constexpr std::chrono::seconds kBlankPopupLifetime(30);

// The page a pop-up would have opened in: it is never shown, it only learns
// the address the pop-up was meant for, hands it on and goes away.
class TPopupCatcher : public QWebEnginePage {
public:
    TPopupCatcher(QWebEngineProfile* profile, QObject* parent, std::function<void(const QUrl&)> onUrl)
        : QWebEnginePage(profile, parent), m_onUrl(std::move(onUrl)) {
        // window.open() of a fresh window may report its address only as a change of URL.
        connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) { Catch(url); });
        // One that never learns an address (window.open() without one) goes when its opener closes
        // it, moves on, or after a while, not with the main page: each holds a renderer meanwhile.
        connect(this, &QWebEnginePage::windowCloseRequested, this, &QObject::deleteLater);
        QTimer::singleShot(kBlankPopupLifetime, this, &QObject::deleteLater);
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (isMainFrame)
            Catch(url);
        return false;
    }

private:
    void Catch(const QUrl& url) {
        if (m_caught || url.isEmpty() || url.scheme() == "about")
            return;
        m_caught = true;
        m_onUrl(url);
        deleteLater();
    }

    std::function<void(const QUrl&)> m_onUrl;
    bool m_caught = false;
};

class TPortalPage : public QWebEnginePage {
public:
    TPortalPage(QWebEngineProfile* profile, QObject* parent, std::function<void(const QUrl&)> onPopup,
                std::function<bool(const QUrl&, bool)> mayShow)
        : QWebEnginePage(profile, parent), m_onPopup(std::move(onPopup)), m_mayShow(std::move(mayShow)) {
        // Windows opened without an address that never learned one go when this page moves on
        // (the windows it opened are its only child pages).
        connect(this, &QWebEnginePage::urlChanged, this, [this] {
            for (QWebEnginePage* catcher : findChildren<QWebEnginePage*>(Qt::FindDirectChildrenOnly))
                catcher->deleteLater();
        });
    }

protected:
    QWebEnginePage* createWindow(WebWindowType) override { return new TPopupCatcher(profile(), this, m_onPopup); }
    // Every navigation of every frame, also a link to a scheme the browser would hand to the desktop.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        return m_mayShow(url, isMainFrame);
    }

private:
    std::function<void(const QUrl&)> m_onPopup;
    std::function<bool(const QUrl&, bool)> m_mayShow;
};

void ConfigureSaveDialog(QFileDialog* dialog) {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setSizeGripEnabled(true);
}

QWidget* Panel(QWidget* parent, const QColor& colour) {
    auto* panel = new QWidget(parent);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, colour);
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);
    return panel;
}

} // namespace

TCefStreamDownloadHandler::TCefStreamDownloadHandler(QWebEngineDownloadRequest* download)
    : QObject(download), m_download(download) {
    connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this] { DataReceived(); });
    connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, [this] { DownloadComplete(); });
}

void TCefStreamDownloadHandler::DataReceived() {
    if (frm_showmsg && m_download)
        frm_showmsg->MlSkinLabel1->setText(
            QStringLiteral("文件下载中,已下载: %1 Kb").arg(m_download->receivedBytes() / 1000));
}

void TCefStreamDownloadHandler::DownloadComplete() {
    if (!m_download || m_download->state() != QWebEngineDownloadRequest::DownloadCompleted)
        return;
    DataReceived();
    ShowNotice(QStringLiteral("文件已下载完成"), NoticeShow::OnlyIfHidden);
    HideNoticeAfter(2000);
}

Tfrm_main::Tfrm_main(const QString& appPath) : TSkinForm(kTitleBarHeight, Minimise | Maximise | Close, true) {
    // Creation: where the program lives, its settings, the title, the home page.
    AppPath = appPath;
    m_paths = ClientPaths(appPath);
    std::vector<std::unique_ptr<QSettings>> files;
    QList<QSettings*> settings;
    for (const QString& file : m_paths.Settings) {
        files.push_back(std::make_unique<QSettings>(file, QSettings::IniFormat));
        settings << files.back().get();
    }
    nclbl1 = TitleLabel();
    nclbl1->setObjectName("nclbl1");
    nclbl1->setText(QStringLiteral("Kelvora运价大全 ") + FormatVersion(ClientVersion, "V0.0"));
    QString publisherKey = kPublisherKeyHex;
    m_maxModuleBytes = TMwUpgrade::kDefaultMaxModuleBytes;
    for (QSettings* ini : settings) {
        ChannelCode = ini->value("info/code", ChannelCode).toString();
        m_portal = ReadPortalSettings(*ini, m_portal);
        publisherKey = ini->value("upgrade/publisher_key", publisherKey).toString();
        if (ini->contains("upgrade/max_module_mib")) {
            bool number = false;
            const qint64 mib = ini->value("upgrade/max_module_mib").toLongLong(&number);
            if (number && mib > 0 && mib <= (qint64(1) << 20))
                m_maxModuleBytes = mib << 20;
            else
                qWarning("freightdesk: max_module_mib in %s needs a whole number of MiB from 1 to 1048576",
                         qPrintable(ini->fileName()));
        }
    }
    m_middleware = std::make_unique<TBackgroundConnection>(this, settings);
    m_middleware->MsgReceiver1.OnAllConnectionsMessage = [](TMsgReceiver*, TMwParcel& message, const QString&) {
        ShowNewsItem(message);
    };
    m_publisherKey = QByteArray::fromHex(publisherKey.toLatin1());
    m_versionCheck = std::make_unique<TVersionCheck>(&m_middleware->userconn, [this] { StartUpgradeWindow(); });

    setObjectName("frm_main");
    setWindowTitle(QStringLiteral("Kelvora运价大全F"));
    setWindowIcon(ProgramIcon());
    SetTitlePicture(ProgramIcon().pixmap(20, 20));
    setMinimumSize(kMinimumSize);
    resize(kDesignSize);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    OnMinimiseClick = [this] { HideToTray(); };
    OnCloseClick = [this] { HideToTray(); };

    auto* column = new QVBoxLayout(Client());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* top = Panel(Client(), QColor(0x1d, 0x4f, 0x91));
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    mlsknpgcntrl1 = new TPictureTabStrip(TPictureTabStrip::Geometry{}, top);
    mlsknpgcntrl1->setObjectName("mlsknpgcntrl1");
    mlsknpgcntrl1->setFixedHeight(kTabStripHeight);
    logoPanel = new QLabel(top);
    logoPanel->setObjectName("logoPanel");
    logoPanel->setFixedSize(kLogoPanelSize);
    logoPanel->setPixmap(PortalLogo(kLogoPanelSize));
    row->addWidget(mlsknpgcntrl1, 1);
    row->addWidget(logoPanel, 0, Qt::AlignTop | Qt::AlignRight);
    column->addWidget(top);

    m_profile = new QWebEngineProfile(QStringLiteral("freightdesk"), this);
    m_profile->setCachePath(m_paths.Cache);
    m_profile->setPersistentStoragePath(m_paths.Storage);
    // The scheme serves the program's folder, but never the browser's own data nor the settings.
    m_profile->installUrlSchemeHandler(kFileSchemeName,
                                       new TFileScheme(m_paths.Data, {"cache", "confing.ini"}, m_profile));
    // Failed loads show the program's own page, not the browser's.
    m_profile->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // Links to other schemes (mailto:, custom ones) are not the browser's to hand to the desktop:
    // only ShellOpen lets anything leave the program, and only web addresses.
    m_profile->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    connect(m_profile, &QWebEngineProfile::downloadRequested, this,
            [this](QWebEngineDownloadRequest* download) { wb1BeforeDownload(download); });

    wb1 = new QWebEngineView(Client());
    wb1->setObjectName("wb1");
    auto* page = new TPortalPage(
        m_profile, wb1, [this](const QUrl& url) { wb1BeforePopup(url); },
        [this](const QUrl& url, bool isMainFrame) { return MayShowInBrowser(url, isMainFrame); });
    connect(page, &QWebEnginePage::loadingChanged, this,
            [this](const QWebEngineLoadingInfo& info) { wb1LoadError(info); });
    wb1->setPage(page);
    column->addWidget(wb1, 1);

    SaveDialog1 = new QFileDialog(this);
    ConfigureSaveDialog(SaveDialog1);

    BuildTabs();
    BuildTray();
    LoadPortalPage(0);
}

Tfrm_main::~Tfrm_main() {
    // The window is going: no exit sequence starts any more (a signal, say, while the session's end below
    // runs events).
    m_exiting = true;
    // The session ends while the window is whole: its end runs events.
    m_versionCheck.reset();
    m_middleware.reset();
    // The page must go before the profile it was made from.
    delete wb1;
}

void Tfrm_main::BuildTabs() {
    static const char16_t* const kGlyphs[] = {u"首", u"海", u"价", u"具", u"企", u"会", u"客"};
    static_assert(std::size(kGlyphs) == kPortalTabs.size());
    for (size_t i = 0; i < kPortalTabs.size(); ++i) {
        const QString glyph = QString::fromUtf16(kGlyphs[i]);
        mlsknpgcntrl1->AddTab(kPortalTabs[i].sheetName, QString::fromUtf16(kPortalTabs[i].caption),
                              TabPicture(glyph, false), TabPicture(glyph, true));
    }
    mlsknpgcntrl1->OnChange = [this] { mlsknpgcntrl1Change(); };
}

void Tfrm_main::BuildTray() {
    pm1 = new QMenu(this);
    pm1->setObjectName("pm1");
    N1 = pm1->addAction(QStringLiteral("显示主界面"), this, [this] { setVisible(true); });
    N4 = pm1->addAction(QStringLiteral("查看历史快讯"));
    N4->setVisible(false);
    pm1->addSeparator();
    N5 = pm1->addAction(QStringLiteral("软件升级"), this, [this] { NewUpgradeWindow(); });
    pm1->addSeparator();
    N3 = pm1->addAction(QStringLiteral("退出"), this, [this] { ExitSequence(); });

    TrayIcon1 = new QSystemTrayIcon(ProgramIcon(), this);
    TrayIcon1->setToolTip(QStringLiteral("Kelvora运价大全"));
    TrayIcon1->setContextMenu(pm1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            setVisible(true);
    });
    TrayIcon1->show();
}

void Tfrm_main::LoadPortalPage(size_t position) {
    const QString url = PortalTabUrl(m_portal, position);
    if (url.isEmpty())
        OpenInShell(m_portal.ChatPageUrl());
    else
        wb1->load(QUrl(url));
}

void Tfrm_main::mlsknpgcntrl1Change() {
    wb1->setVisible(true);
    mlsknpgcntrl1->setFixedHeight(kSelectedTabStripHeight);
    LoadPortalPage(size_t(mlsknpgcntrl1->CurrentIndex()));
}

void Tfrm_main::wb1BeforePopup(const QUrl& url) {
    const QString text = url.toString(QUrl::FullyEncoded);
    if (IsChatPopup(m_portal, text))
        ShellOpen(text, ShowCommand::Hidden);
    else
        wb1->load(url);
}

void Tfrm_main::wb1BeforeDownload(QWebEngineDownloadRequest* download) {
    ShowNotice(QStringLiteral("准备下载文件"));
    // The browser wants its answer before this returns and holds other downloads meanwhile, so
    // their dialogs come one after another. Should one come while the dialog is open all the same,
    // it gets a dialog of its own: a second exec of the open one would fail and cancel it.
    std::unique_ptr<QFileDialog> ownDialog;
    QFileDialog* dialog = SaveDialog1;
    if (SaveDialog1->isVisible()) {
        ownDialog = std::make_unique<QFileDialog>(this);
        ConfigureSaveDialog(ownDialog.get());
        dialog = ownDialog.get();
    }
    dialog->selectFile(download->suggestedFileName());
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        download->cancel(); // nothing is written
        return;
    }
    const QString path = dialog->selectedFiles().constFirst();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        download->cancel();
        ShowMessageBox(this, QGuiApplication::applicationDisplayName(),
                       QStringLiteral("Cannot create file \"%1\". %2").arg(path, file.errorString()),
                       MessageIcon::Error);
        return;
    }
    file.close();
    const QFileInfo target(path);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    new TCefStreamDownloadHandler(download);
    download->accept();
}

QUrl Tfrm_main::ErrorPageUrl() const {
    return QUrl::fromLocalFile(m_paths.Data + "error/client_error.html");
}

bool Tfrm_main::MayShowInBrowser(const QUrl& url, bool isMainFrame) const {
    static const QStringList kPages{"http", "https", kFileSchemeName, "about"};
    // Pages made by a script only inside a page: at the top they would pass for another site.
    static const QStringList kInnerPages{"data", "blob"};
    const QString scheme = url.scheme().toLower();
    return kPages.contains(scheme) || (!isMainFrame && kInnerPages.contains(scheme)) || url == ErrorPageUrl();
}

void Tfrm_main::wb1LoadError(const QWebEngineLoadingInfo& info) {
    // The error page is for loads that got no answer: a page the server answered is shown whatever
    // its status, and a navigation refused here is no failure.
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus || info.errorCode() == kChromiumAborted ||
        info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain || !MayShowInBrowser(info.url(), true) ||
        info.url() == ErrorPageUrl())
        return;
    wb1->load(ErrorPageUrl());
}

void Tfrm_main::WMCopyData(const QByteArray& payload) {
    if (!SingleInstance::IsShowPayload(payload))
        return;
    setVisible(true);
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void Tfrm_main::HideToTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        hide();
    else
        showMinimized();
}

void Tfrm_main::closeEvent(QCloseEvent* event) {
    event->ignore();
    HideToTray();
}

Tfrm_upgrade* Tfrm_main::NewUpgradeWindow() {
    // Earlier windows stay; the main window takes them along when it goes.
    auto* window =
        new Tfrm_upgrade(&m_middleware->userconn, m_publisherKey, m_paths.Installed,
                         {[this] { ExitSequence(); }, [this] { hide(); }, [this] { return m_exiting; }}, this);
    window->Upgrade.MaxModuleBytes = m_maxModuleBytes;
    frm_upgrade = window;
    window->show();
    return window;
}

void Tfrm_main::StartUpgradeWindow() {
    if (m_middleware->userconn.Connected())
        NewUpgradeWindow()->Timer1.start();
}

void Tfrm_main::ExitSequence() {
    // A second "退出" chosen while the session ends (its end runs events) asks nothing more.
    if (m_exiting)
        return;
    m_exiting = true;
    m_middleware->SessionShutdown();
    // Not quit(): that asks every window to close first, and this one refuses to.
    QCoreApplication::exit(0);
}
