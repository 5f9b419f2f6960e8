#include "BackgroundConnection.h"

#include "InstallRecord.h"
#include "MessageBox.h"
#include "MiddlewareIni.h"
#include "UserRegistry.h"
#include "_var.h"

#include <QSettings>
#include <QWidget>
#include <chrono>
#include <exception>

namespace {

// Longer than any step of the worker: a connect's wait for the teardown of a session, a task.
constexpr std::chrono::seconds kWorkerEndBound(65);

} // namespace

TBackgroundConnection::TBackgroundConnection(QWidget* window, const QList<QSettings*>& settings) : m_window(window) {
    userconn.SetTransferKey(kClientTransferKey);
    userconn.SetRootNodeId("china");
    userconn.SetRootNodeAddress(kClientServerHost);
    userconn.SetUserNodeAddress(kClientServerHost);
    userconn.SetRootNodeAddressingPort(5880);
    userconn.SetStandbyRootNodeAddressingPort(5880);
    userconn.SetUserNodeId("china");
    userconn.SetUserNodeMsgPort(5882);
    userconn.SetUserNodeTaskPort(5881);
    userconn.SetInIntraWeb(false);
    userconn.SetUserHeartbeatInterval(150);
    userconn.SetUserId("admin");
    userconn.SetUserPassword(kClientUserPassword);
    userconn.SetBalanceQueryEnabled(true);
    userconn.SetBalanceQueryInterval(60);
    for (QSettings* ini : settings)
        ApplyMiddlewareSettings(*ini, userconn, &m_settingsProblems);
    for (const QString& problem : m_settingsProblems)
        qWarning("freightdesk: %s", qPrintable(problem));

    MsgReceiver1.SetUserConnection(&userconn);
    MsgReceiver1.SetTaskTimeout(60);
    Reconnector1.SetRetryInterval(5000);
    Reconnector1.SetUserConn(&userconn);
    Reconnector1.OnNeedReconnect = [this](TReconnector* sender, bool& reconnect, bool& relogin) {
        Reconnector1NeedReconnect(sender, reconnect, relogin);
    };
    DBAPool1.SetMinObjects(1);
    DBAPool1.SetMaxObjects(10);

    Timer2.setInterval(1000);
    Timer2.setSingleShot(false);
    connect(&Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
    Timer2.start();
}

TBackgroundConnection::~TBackgroundConnection() {
    SessionShutdown();
}

void TBackgroundConnection::Timer2Timer() {
    Timer2.stop();
    try {
        // Only a failed run re-arms the timer, at its very end: the run before has ended.
        if (m_worker.joinable())
            m_worker.join();
        m_workerDone = false;
        m_worker = std::thread([this] {
            BMDThread1Execute();
            m_workerDone = true;
            m_workerEnded.Notify();
        });
    } catch (const std::exception&) {
        m_workerDone = true;
        Timer2.start();
    }
}

void TBackgroundConnection::BMDThread1Execute() {
    ++m_attempts;
    try {
        if (m_stopping)
            return;
        if (!userconn.Connect()) {
            m_ui.Run([this] { Timer2.start(); });
            return;
        }
        if (!m_ui.Run([this] {
                Reconnector1.Start();
                MsgReceiver1.SetActive(true);
            }))
            return;
        RegisterInstall();
    } catch (const std::exception& error) {
        // A registry that cannot be written ends the run; the row is on the server already.
        qWarning("freightdesk: %s", error.what());
    }
}

void TBackgroundConnection::Reconnector1NeedReconnect(TReconnector*, bool& needReconnect, bool& needRelogin) {
    needReconnect = true;
    needRelogin = true;
}

void TBackgroundConnection::RegisterInstall() {
    bool registered = false;
    try {
        registered = RegReadBool(RegistryRoot::CurrentUser, kInstallRegistryKey, "isinstall", false);
    } catch (const std::exception&) {
        registered = false;
    }
    m_installRegistered = registered;
    if (registered || m_stopping)
        return;
    QString errorText;
    if (RunSql(DBAPool1, userconn, InstallStatement(CurrentInstallRecord(ChannelCode)), errorText)) {
        RegWriteString(RegistryRoot::CurrentUser, kInstallRegistryKey, "id", ChannelCode);
        RegWriteBool(RegistryRoot::CurrentUser, kInstallRegistryKey, "isinstall", true);
        return;
    }
    m_ui.Run([this, errorText] { ShowMessageBox(m_window, QStringLiteral("提示"), errorText, MessageIcon::Error); });
}

void TBackgroundConnection::SessionShutdown() {
    // First what the worker could wait for: nothing of it waits for this thread any more.
    m_stopping = true;
    m_ui.CallOff();
    Timer2.stop();
    try {
        Reconnector1.Stop();
        MsgReceiver1.SetActive(false);
        userconn.Disconnect();
    } catch (const std::exception& error) {
        qWarning("freightdesk: %s", error.what());
    }
    // The worker may still be in a connect (whose session's teardown runs on this thread) or a
    // task: events run while it ends.
    m_workerEnded.Wait([this] { return m_workerDone.load(); }, kWorkerEndBound);
    if (m_worker.joinable())
        m_worker.join();
    // A connect that began before the first Disconnect and ended after it left a session.
    userconn.Disconnect();
}
