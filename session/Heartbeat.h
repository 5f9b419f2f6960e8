// Keeps an open session alive. Every 2 s a thread timer decides what is due:
// a heartbeat once the interval (less 10 s) has passed since the last one -
// before the login a connection-info request instead - or else, when enabled,
// a load query once its own interval has passed. The times are steady time, so
// a change of the system's clock does not move them.
#pragma once

#include "Mutex.h"
#include "SteadyClock.h"
#include "ThreadTimer.h"

#include <atomic>
#include <functional>
#include <memory>

class THeartbeat {
public:
    static constexpr int kTickMs = 2000;

    enum class TRequest { None, Heartbeat, ConnectionInfo, LoadQuery };
    // What the decision depends on, read at each tick.
    struct TSchedule {
        int HeartbeatIntervalSec = 150;
        bool LoggedIn = false;
        bool BalanceQueryEnabled = false;
        int BalanceQueryIntervalSec = 60;
    };

    // schedule and send run on the timer's thread.
    THeartbeat(std::function<TSchedule()> schedule, std::function<void(TRequest)> send);
    ~THeartbeat();
    THeartbeat(const THeartbeat&) = delete;
    THeartbeat& operator=(const THeartbeat&) = delete;

    // Both times become "a day ago": the first tick after a connect finds a heartbeat due.
    void ResetTimes();
    // A login was accepted: the next heartbeat is a whole interval away.
    void LoginAccepted();
    // A new timer for a new session; it ticks only when enabled.
    void Start(bool enabled);
    void Disable();
    // Disables the timer, ends its thread and waits for it.
    void Stop();

    // One tick's decision, with the times it changes; what the timer's callback does.
    TRequest Tick();

private:
    using TTicks = std::chrono::steady_clock::rep;
    static TTicks Ticks(SteadyClock::TimePoint time) { return time.time_since_epoch().count(); }
    static SteadyClock::TimePoint TimeOf(TTicks ticks) {
        return SteadyClock::TimePoint(std::chrono::steady_clock::duration(ticks));
    }

    const std::function<TSchedule()> m_schedule;
    const std::function<void(TRequest)> m_send;
    std::atomic<TTicks> m_lastHeartbeat{0}, m_lastLoadQuery{0};
    TMutex m_mutex;
    std::unique_ptr<TThreadTimer> m_timer GUARDED_BY(m_mutex);
};
