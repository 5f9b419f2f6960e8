// The one clock of intervals and ages: steady time, which a change of the
// system's date and time does not move. Tests move it forward instead of
// sleeping; what waits on it registers to look at its due times again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace SteadyClock {

using TimePoint = std::chrono::steady_clock::time_point;

TimePoint Now();
// Whole seconds since then, rounded to the nearest.
int64_t RoundedSecondsSince(TimePoint then);
int64_t MillisecondsSince(TimePoint then);

// Moves Now() forward, for tests; then calls every registered watcher.
void Advance(std::chrono::milliseconds by);
// Takes Now() back to the real steady time, for a test that starts afresh; then calls the watchers.
void ResetForTests();

} // namespace SteadyClock

// Calls its function after every advance of the clock while it lives.
class TClockWatch {
public:
    explicit TClockWatch(std::function<void()> advanced);
    ~TClockWatch();
    TClockWatch(const TClockWatch&) = delete;
    TClockWatch& operator=(const TClockWatch&) = delete;

private:
    std::shared_ptr<struct TClockWatcher> m_watcher;
};
