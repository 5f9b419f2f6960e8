// SIGINT and SIGTERM end a Qt program's event loop (with exit code 0), so that
// it closes what it holds instead of dying mid-way.
#pragma once

class QCoreApplication;

// Call early, before other threads start: the signals are blocked for the whole process.
void QuitOnTerminationSignals(QCoreApplication& app);
