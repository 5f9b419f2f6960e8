// The client's life with the middleware server, carried by the main window:
// the session (userconn) with the receiver of pushed messages, the
// reconnector and the pool of database accessors; Timer2 and the background
// worker that connects without holding the window up, then starts the
// reconnector and the receiver and records the installation once per user;
// and the end of the session when the program exits.
//
// Threads. Everything here belongs to the UI thread except DBAPool1 and the
// install registration, which only the worker uses. The worker hands its
// steps on UI objects (timers, the receiver, the error box) to the UI thread
// and waits for them; the session's end calls those hand-offs off, so the two
// threads never wait for each other.
#pragma once

#include "DbAccessor.h"
#include "MsgReceiver.h"
#include "PumpWait.h"
#include "Reconnector.h"
#include "UiHandOff.h"
#include "UserConnection.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <thread>

class QSettings;
class QWidget;

// The deployment's values the program is built with (build settings of the same names); section
// "middleware" of confing.ini overrides them (the same keys freightdesk-cli --config reads). Never
// logged nor shown.
inline constexpr char kClientServerHost[] = FD_CLIENT_SERVER_HOST;
inline constexpr char kClientTransferKey[] = FD_CLIENT_TRANSFER_KEY;
inline constexpr char kClientUserPassword[] = FD_CLIENT_USER_PASSWORD;
inline constexpr char kInstallRegistryKey[] = "\\Software\\hlx";

class TBackgroundConnection : public QObject {
public:
    // window: where the error box belongs; settings: the program's settings files in the order they
    // are read, a later one winning (section "middleware").
    TBackgroundConnection(QWidget* window, const QList<QSettings*>& settings);
    ~TBackgroundConnection() override;

    TUserConnection userconn;
    TMsgReceiver MsgReceiver1;
    TReconnector Reconnector1;
    TDBAPool DBAPool1; // the worker's
    QTimer Timer2;

    // The bad values of the settings (each logged, and left out); empty when they were read whole.
    const QStringList& SettingsProblems() const { return m_settingsProblems; }

    void Timer2Timer();
    // The worker's run: connect, then the reconnector, the receiver and the install record.
    void BMDThread1Execute();
    void Reconnector1NeedReconnect(TReconnector* sender, bool& needReconnect, bool& needRelogin);
    // The session's end in the exit sequence: the reconnector stopped, the receiver off, the
    // session closed (a connect under way is called off), the worker ended.
    void SessionShutdown();

    // Runs on the worker: once per user, the installation's row on the server.
    void RegisterInstall();
    // Whether the registry said the installation is recorded, at the worker's last look.
    bool InstallRegistered() const { return m_installRegistered; }
    // Runs of the worker so far.
    int Attempts() const { return m_attempts; }

private:
    QPointer<QWidget> m_window;
    QStringList m_settingsProblems;
    TUiHandOff m_ui{this};
    std::thread m_worker;                 // started and joined on the UI thread
    std::atomic<bool> m_stopping{false};  // the session is ending: the worker starts nothing new
    std::atomic<bool> m_workerDone{true}; // the worker's run has ended
    TPumpCondition m_workerEnded;         // notified by the worker at its end
    std::atomic<bool> m_installRegistered{false};
    std::atomic<int> m_attempts{0};
};
