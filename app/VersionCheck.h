// The version check of a program start: five seconds after the start, once,
// the server's "upgradefiles\kvrupgrade.ini" is asked for the current
// version; when it is newer than this program, a notice announces it and the
// upgrade window opens, which starts by itself three seconds later.
#pragma once

#include "RemoteIniFile.h"

#include <QObject>
#include <QTimer>
#include <functional>

class TVersionCheck : public QObject {
public:
    // startUpgradeWindow opens the upgrade window and starts its timer (when still connected).
    TVersionCheck(TUserConnection* userconn, std::function<void()> startUpgradeWindow);

    TRemoteIniFile RemoteIniFile1;
    QTimer Timer1;

    void Timer1Timer();

private:
    TUserConnection* m_userconn;
    std::function<void()> m_startUpgradeWindow;
};
