#include "ThreadTimer.h"

TThreadTimer::TThreadTimer(int intervalMs, int tag, Callback callback)
    : m_interval(intervalMs), m_tag(tag), m_callback(std::move(callback)), m_clockWatch([this] {
          TLock lock(m_mutex); // under the lock, so that the wake cannot come between a look and a wait
          m_changed.NotifyAll();
      }),
      m_thread([this] { Run(); }) {}

TThreadTimer::~TThreadTimer() {
    Terminate();
}

void TThreadTimer::SetEnabled(bool enabled) {
    {
        TLock lock(m_mutex);
        if (enabled && !m_enabled) // a whole interval from the enabling, not from when the thread sees it
            m_due = SteadyClock::Now() + m_interval;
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
    TLock lock(m_mutex);
    while (!m_terminated) {
        if (!m_enabled) {
            m_changed.Wait(lock);
            continue;
        }
        if (const SteadyClock::TimePoint now = SteadyClock::Now(); now < m_due) {
            m_changed.WaitUntil(lock, std::chrono::steady_clock::now() + (m_due - now));
            continue;
        }
        lock.Unlock(); // the callback runs with no lock held
        m_callback(m_tag);
        lock.Relock();
        m_due = SteadyClock::Now() + m_interval;
    }
}
