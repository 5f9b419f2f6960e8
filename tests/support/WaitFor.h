// Runs the calling thread's events until a condition holds, for tests: the
// condition is looked at every few milliseconds, which the code under test
// never does.
#pragma once

#include "PumpWait.h"

#include <QElapsedTimer>
#include <functional>

// True once condition holds; false when timeoutMs passed first.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= timeoutMs)
            return false;
        PumpWait(5);
    }
    return true;
}
