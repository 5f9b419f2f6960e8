// Start-up of the desktop client: one instance per user; the first start
// shows the main window and lives in the tray, a later one asks the first to
// show itself and ends without opening a display.
#pragma once

#include <QApplication>

class SingleInstance;
class Tfrm_main;

// The name the instances of one user meet under.
inline constexpr char16_t kInstanceMutexName[] = u"Kelvora运价大全";

// What the browser needs before the application object exists.
void PrepareBrowserRuntime();

// The application object: an exception that escapes an event handler is shown, and the program goes on.
class TClientApplication : public QApplication {
public:
    TClientApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Shows the first instance's main window and lets later starts reach it.
void StartMainWindow(SingleInstance& instance, Tfrm_main& window);

// The whole program; returns its exit code.
int RunClient(int argc, char** argv);
