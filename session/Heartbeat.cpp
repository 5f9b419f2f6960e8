/*
 * Decides on a timer thread which keep-alive request is due and hands it to the send callback. The
 * two last-sent times are atomic because ticks and calls such as LoginAccepted may come from
 * different threads; the mutex guards only the timer pointer.
 */
#include "Heartbeat.h"

#include <utility>

namespace {

// A day is far longer than the usual intervals, so whatever is timed from here is due at once.
SteadyClock::TimePoint DayAgo() {
    return SteadyClock::Now() - std::chrono::hours(24);
}

} // namespace

THeartbeat::THeartbeat(std::function<TSchedule()> schedule, std::function<void(TRequest)> send)
    : m_schedule(std::move(schedule)), m_send(std::move(send)) {
    ResetTimes();
}

THeartbeat::~THeartbeat() {
    Stop();
}

void THeartbeat::ResetTimes() {
    m_lastHeartbeat = Ticks(DayAgo());
    m_lastLoadQuery = Ticks(DayAgo());
}

void THeartbeat::LoginAccepted() {
    m_lastHeartbeat = Ticks(SteadyClock::Now());
}

void THeartbeat::Start(bool enabled) {
    m_lastHeartbeat = Ticks(DayAgo());
    auto timer = std::make_unique<TThreadTimer>(kTickMs, 1, [this](int) {
        const TRequest due = Tick();
        if (due != TRequest::None)
            m_send(due);
    });
    timer->SetEnabled(enabled);
    std::unique_ptr<TThreadTimer> previous;
    {
        TLock lock(m_mutex);
        previous = std::exchange(m_timer, std::move(timer));
    }
    // An earlier session's timer ends here, outside the lock.
}

void THeartbeat::Disable() {
    TLock lock(m_mutex);
    if (m_timer)
        m_timer->SetEnabled(false);
}

void THeartbeat::Stop() {
    // Moved out under the lock but destroyed after it: the destruction waits for the timer's
    // thread, and a callback that needed the mutex, say through Disable, would otherwise never
    // finish. A second Stop finds no timer and does nothing.
    std::unique_ptr<TThreadTimer> timer;
    {
        TLock lock(m_mutex);
        timer = std::move(m_timer);
    }
    if (timer)
        timer->SetEnabled(false); // and its destruction ends the thread
}

THeartbeat::TRequest THeartbeat::Tick() {
    const TSchedule schedule = m_schedule();
    // With an interval of 150 a heartbeat is due from 140 rounded seconds on. The time is noted
    // before sending, whether or not the sending works. A tick yields one request, so a load query
    // due at the same moment waits for a later tick.
    if (SteadyClock::RoundedSecondsSince(TimeOf(m_lastHeartbeat)) >= schedule.HeartbeatIntervalSec - 10) {
        m_lastHeartbeat = Ticks(SteadyClock::Now());
        return schedule.LoggedIn ? TRequest::Heartbeat : TRequest::ConnectionInfo;
    }
    if (schedule.BalanceQueryEnabled &&
        SteadyClock::RoundedSecondsSince(TimeOf(m_lastLoadQuery)) >= schedule.BalanceQueryIntervalSec) {
        m_lastLoadQuery = Ticks(SteadyClock::Now());
        return TRequest::LoadQuery;
    }
    return TRequest::None;
}
