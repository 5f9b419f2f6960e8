#include "ThreadTimer.h"

TThreadTimer::TThreadTimer(int intervalMs, int tag, Callback callback)
    : m_interval(intervalMs), m_tag(tag), m_callback(std::move(callback)), m_thread([this] { Run(); }) {}

TThreadTimer::~TThreadTimer() {
    Terminate();
}

void TThreadTimer::SetEnabled(bool enabled) {
    {
        TLock lock(m_mutex);
        m_enabled = enabled;
    }
    m_changed.NotifyAll();
}

bool TThreadTimer::Enabled() const {
    TLock lock(m_mutex);
    return m_enabled;
}

void TThreadTimer::Terminate() {
    {
        TLock lock(m_mutex);
        m_terminated = true;
    }
    m_changed.NotifyAll();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void TThreadTimer::Run() {
    using Clock = std::chrono::steady_clock;
    TLock lock(m_mutex);
    bool wasEnabled = false;
    Clock::time_point due;
    while (!m_terminated) {
        if (!m_enabled) {
            wasEnabled = false;
            m_changed.Wait(lock);
            continue;
        }
        if (!wasEnabled) { // just enabled: a whole interval from now
            wasEnabled = true;
            due = Clock::now() + m_interval;
        }
        if (Clock::now() < due) {
            m_changed.WaitUntil(lock, due);
            continue;
        }
        lock.Unlock(); // the callback runs with no lock held
        m_callback(m_tag);
        lock.Relock();
        due = Clock::now() + m_interval;
    }
}
