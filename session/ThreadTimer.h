// A timer that calls back on a thread of its own: every interval once
// enabled, the first call one whole interval after enabling; each interval
// starts afresh when a call returns. Between calls the thread sleeps until the
// next due time, an enabling or the end. Its time is the steady clock's, so
// that a test moves it forward instead of waiting.
#pragma once

#include "Mutex.h"
#include "SteadyClock.h"

#include <functional>
#include <thread>

class TThreadTimer {
public:
    using Callback = std::function<void(int tag)>;

    TThreadTimer(int intervalMs, int tag, Callback callback);
    ~TThreadTimer(); // terminates and waits for the thread
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;

    void SetEnabled(bool enabled);
    bool Enabled() const;
    void Terminate();

private:
    void Run();

    const std::chrono::milliseconds m_interval;
    const int m_tag;
    const Callback m_callback;
    mutable TMutex m_mutex;
    TCondition m_changed;
    bool m_enabled GUARDED_BY(m_mutex) = false;
    bool m_terminated GUARDED_BY(m_mutex) = false;
    SteadyClock::TimePoint m_due GUARDED_BY(m_mutex); // set by the enabling, then by each call's return
    TClockWatch m_clockWatch;                         // a moved clock wakes the thread to look at its due time again
    std::thread m_thread;
};
