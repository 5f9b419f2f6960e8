#include "ClientStart.h"

#include "FileScheme.h"
#include "MessageBox.h"
#include "RestartScript.h"
#include "SingleInstance.h"
#include "TerminationSignals.h"
#include "_var.h"
#include "frmMain.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <string>

void PrepareBrowserRuntime() {
    // The browser's start-up report is for its developers, not for the program's users.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    RegisterFileScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

TClientApplication::TClientApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QString::fromUtf16(kInstanceMutexName));
    setQuitOnLastWindowClosed(false); // the tray keeps the program running
    InstallInvalidValueMessageBox();
}

bool TClientApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowMessageBox(activeWindow(), applicationName(), QString::fromUtf8(error.what()), MessageIcon::Error);
    }
    return false;
}

void StartMainWindow(SingleInstance& instance, Tfrm_main& window) {
    instance.OnCopyData = [&window](const QByteArray& payload) { window.WMCopyData(payload); };
    instance.Listen();
    window.show();
    // Started by an upgrade's restart: the new build is up, the old one may go.
    ConfirmRestart();
}

int RunClient(int argc, char** argv) {
    // --help and --version answer before anything else; no other argument is read, and the instance
    // is claimed before anything else happens.
    const std::string option = argc > 1 ? argv[1] : "";
    if (option == "--version") {
        std::printf("freightdesk %s\n", qPrintable(ShortestFloatText(ClientVersion, QLocale::c())));
        return 0;
    }
    if (option == "--help") {
        std::printf("usage: freightdesk [--help | --version]\n"
                    "The desktop client of the freight-rate portal: its pages in tabs, its news and upgrades.\n"
                    "Settings: confing.ini beside the program (an installed client: then\n"
                    "$XDG_CONFIG_HOME/freightdesk/confing.ini, which wins). See freightdesk(1).\n");
        return 0;
    }
    SingleInstance instance(QString::fromUtf16(kInstanceMutexName));
    const SingleInstance::TClaim claim = instance.Claim();
    if (claim == SingleInstance::TClaim::Second) {
        if (instance.SendToFirst(SingleInstance::ShowPayload()))
            return 0;
        std::fprintf(stderr, "freightdesk: the running instance did not answer; it may be busy or hung\n");
        return 1;
    }
    if (claim == SingleInstance::TClaim::Unguarded)
        std::fprintf(stderr, "freightdesk: %s\n", qPrintable(instance.ClaimProblem()));
    PrepareBrowserRuntime();
    TClientApplication app(argc, argv);
    Tfrm_main window(QDir(QCoreApplication::applicationDirPath()).absolutePath() + '/');
    // A desktop's logout, `systemctl --user stop` or Ctrl+C end the program as "退出" does: the session
    // says goodbye first.
    OnTerminationSignals(&window, [&window] { window.ExitSequence(); }, {SIGINT, SIGTERM, SIGHUP});
    StartMainWindow(instance, window);
    if (claim == SingleInstance::TClaim::Unguarded)
        QTimer::singleShot(0, &window, [&] {
            ShowMessageBox(&window, QCoreApplication::applicationName(), instance.ClaimProblem(), MessageIcon::Error);
        });
    return app.exec();
}
