// Waits that keep the calling thread's events flowing: a wait for a fixed time,
// and a wait until a condition holds, which other threads end with Notify after
// they change what the condition looks at. Neither spins: between events the
// thread sleeps in its event loop until something arrives or the time is up.
#pragma once

#include "SteadyClock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// Processes the calling thread's events until strictly more than milliseconds have passed.
void PumpWait(uint32_t milliseconds);

class TPumpCondition {
public:
    enum class TResult {
        Satisfied,
        TimedOut,
        Abandoned, // the condition was destroyed while its owner's thread ran events: touch nothing
    };

    TPumpCondition();
    ~TPumpCondition();
    TPumpCondition(const TPumpCondition&) = delete;
    TPumpCondition& operator=(const TPumpCondition&) = delete;

    // Processes the calling thread's events until satisfied() holds or the time-out (steady clock)
    // has passed. satisfied() runs on the calling thread, after each wake-up.
    TResult Wait(const std::function<bool()>& satisfied, std::chrono::milliseconds timeout);
    // Makes every waiting thread look at its condition again; any thread.
    void Notify();

private:
    std::shared_ptr<struct TPumpWaiters> m_waiters; // shared with the waits under way
    TClockWatch m_clockWatch;                       // a moved clock may have made a wait due
};
