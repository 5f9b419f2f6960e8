// Termination signals (SIGINT, SIGTERM and others a program names) end a Qt
// program's event loop through its own stop routine, so that it closes what
// it holds instead of dying mid-way. The handler only writes to a pipe the
// loop watches; no signal is blocked, so programs this one starts inherit
// nothing of it.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>

class QCoreApplication;

// The signals call stop on the loop's thread, which ends the loop when it is ready. Call once.
void OnTerminationSignals(QCoreApplication& app, std::function<void()> stop,
                          std::initializer_list<int> signals = {SIGINT, SIGTERM});
// The same with a stop that ends the loop at once, with exit code 0.
void QuitOnTerminationSignals(QCoreApplication& app);
