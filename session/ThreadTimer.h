// A timer that calls back on a thread of its own: every interval once
// enabled, the first call one whole interval after enabling.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TThreadTimer {
public:
    using Callback = std::function<void(int tag)>;

    TThreadTimer(int intervalMs, int tag, Callback callback);
    ~TThreadTimer(); // terminates and waits for the thread
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;

    void SetEnabled(bool enabled) { m_enabled = enabled; }
    bool Enabled() const { return m_enabled; }
    void Terminate();

private:
    void Run();

    const int m_intervalMs;
    const int m_tag;
    Callback m_callback;
    std::atomic<bool> m_enabled{false};
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_terminated = false;
    std::thread m_thread;
};
