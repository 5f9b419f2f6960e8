#include "ThreadTimer.h"

#include <chrono>

TThreadTimer::TThreadTimer(int intervalMs, int tag, Callback callback)
    : m_intervalMs(intervalMs), m_tag(tag), m_callback(std::move(callback)), m_thread([this] { Run(); }) {}

TThreadTimer::~TThreadTimer() {
    Terminate();
}

void TThreadTimer::Terminate() {
    {
        std::lock_guard lock(m_mutex);
        m_terminated = true;
    }
    m_stop.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void TThreadTimer::Run() {
    using Clock = std::chrono::steady_clock;
    bool wasEnabled = false;
    Clock::time_point intervalStart = Clock::now();
    std::unique_lock lock(m_mutex);
    // A pass every 5 ms, as the timer's resolution.
    while (!m_stop.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_terminated; })) {
        if (!m_enabled) {
            wasEnabled = false;
            continue;
        }
        const auto now = Clock::now();
        if (!wasEnabled) {
            wasEnabled = true;
            intervalStart = now;
            continue;
        }
        if (now - intervalStart >= std::chrono::milliseconds(m_intervalMs)) {
            lock.unlock();
            m_callback(m_tag);
            lock.lock();
            intervalStart = Clock::now();
        }
    }
}
