#include "VersionCheck.h"

#include "_var.h"
#include "frmshowmsg.h"

namespace {

constexpr int kNoticeMs = 2000;

} // namespace

TVersionCheck::TVersionCheck(TUserConnection* userconn, std::function<void()> startUpgradeWindow)
    : m_userconn(userconn), m_startUpgradeWindow(std::move(startUpgradeWindow)) {
    RemoteIniFile1.SetUserConn(userconn);
    RemoteIniFile1.SetTaskTimeout(30);
    RemoteIniFile1.IniFilename = "upgradefiles\\kvrupgrade.ini";
    RemoteIniFile1.SetTargetNodeId(userconn->UserNodeId());
    Timer1.setInterval(5000);
    connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer1.start();
}

void TVersionCheck::Timer1Timer() {
    Timer1.stop(); // once per start
    if (!m_userconn->Connected())
        return;
    QString value;
    if (!RemoteIniFile1.ReadString("ver", "vernumber", "0", value))
        return;
    // A text that is no number raises: the application's handler shows it.
    if (VersionNumber(value) <= ClientVersion)
        return;
    // The notice stays two seconds, then the window opens. Timers rather than a wait in here, so that
    // an exit chosen meanwhile is not held up.
    ShowNotice(QStringLiteral("检测到新版本，即将开始下载更新..."));
    HideNoticeAfter(kNoticeMs);
    QTimer::singleShot(kNoticeMs, this, [this] {
        if (m_startUpgradeWindow)
            m_startUpgradeWindow();
    });
}
