// The restart step of a self-upgrade: a script that puts the new program file
// in place of the running one once that has ended, and starts it. The old
// file is kept until the new program has confirmed that it started; a step
// that fails, or a new program that never confirms, puts the old one back and
// starts it, so an upgrade can never leave the user without a program.
#pragma once

#include <QByteArray>
#include <QString>

// The variable through which the script tells the new program where to confirm its start.
inline constexpr char kRestartConfirmVariable[] = "FREIGHTDESK_RESTART_CONFIRM";

struct TRestartPlan {
    QString Program;         // the running program's file
    QString NewFile;         // the verified new build, in this user's private folder
    QString Confirm;         // the pipe the new program confirms through, in that folder
    QString Log;             // where the script says what it did, in that folder
    int EndSeconds = 60;     // how long the old program may take to end
    int ConfirmSeconds = 60; // how long the new program may take to confirm
};

// The shell script for a plan; every path is quoted for the shell whatever it holds.
QByteArray RestartShellText(const TRestartPlan& plan);

// Called by a program once it is up: tells a restart script that started it that the start
// succeeded. False when no script waits for that (the program was started otherwise).
bool ConfirmRestart();

// A path in double quotes, unless it comes quoted already.
QByteArray QuotedPath(const QByteArray& path);

// The batch text (CR LF lines) of the same step for the Windows build, for the running program at
// exePath and its new file at newPath: the old file is moved aside rather than deleted, and put
// back and started when the copy fails.
QByteArray RestartBatchText(const QByteArray& exePath, const QByteArray& newPath);
