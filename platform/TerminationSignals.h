// SIGINT and SIGTERM end a Qt program's event loop (with exit code 0), so that
// it closes what it holds instead of dying mid-way.
#pragma once

#include <functional>

class QCoreApplication;

// Call early, before other threads start: the signals are blocked for the whole process.
void QuitOnTerminationSignals(QCoreApplication& app);
// The same, but the signal calls stop on the loop's thread, which ends the loop when it is ready.
void OnTerminationSignals(QCoreApplication& app, std::function<void()> stop);
