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
class QObject;

// The signals call stop on the thread of context (the loop's), which ends the loop when it is ready; once
// context is destroyed, they call nothing. Call once.
void OnTerminationSignals(QObject* context, std::function<void()> stop,
                          std::initializer_list<int> signals = {SIGINT, SIGTERM});
// The same with a stop that ends the loop at once, with exit code 0.
void QuitOnTerminationSignals(QCoreApplication& app);
