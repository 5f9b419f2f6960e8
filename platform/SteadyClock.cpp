/*
 * Adds a process-wide offset to the system's steady clock and tells registered watchers when it is
 * changed. Advance and ResetForTests set the offset first and call TellWatchers after, so a
 * watcher that reads Now sees the new time. A TClockWatch joins the list in its constructor and
 * leaves it in its destructor.
 */
#include "SteadyClock.h"

#include "CallbackGate.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

struct TClockWatcher {
    std::function<void()> Advanced;
    TCallbackGate Gate; // closed by the watch's destructor before it goes
};

namespace {

std::atomic<std::chrono::steady_clock::rep> g_offset{0};
TMutex g_mutex;
std::vector<std::shared_ptr<TClockWatcher>> g_watchers GUARDED_BY(g_mutex);

// Those that wait on the clock look at their due times again.
void TellWatchers() {
    std::vector<std::shared_ptr<TClockWatcher>> watchers;
    {
        TLock lock(g_mutex);
        // The copy lets the callbacks run without g_mutex, so one of them may register a new
        // watch.
        watchers = g_watchers;
    }
    for (const std::shared_ptr<TClockWatcher>& watcher : watchers) {
        TCallbackGate::TPass pass(watcher->Gate);
        if (pass)
            watcher->Advanced();
    }
}

} // namespace

namespace SteadyClock {

TimePoint Now() {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(g_offset.load());
}

int64_t MillisecondsSince(TimePoint then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - then).count();
}

int64_t RoundedSecondsSince(TimePoint then) {
    const int64_t ms = MillisecondsSince(then);
    // Halves round away from zero: 1500 ms gives 2 and -1500 ms gives -2.
    return ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
}

void Advance(std::chrono::milliseconds by) {
    g_offset += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    TellWatchers();
}

void ResetForTests() {
    g_offset = 0;
    TellWatchers();
}

} // namespace SteadyClock

namespace {

std::shared_ptr<TClockWatcher> Register(std::function<void()> advanced) {
    auto watcher = std::make_shared<TClockWatcher>();
    watcher->Advanced = std::move(advanced);
    TLock lock(g_mutex);
    g_watchers.push_back(watcher);
    return watcher;
}

} // namespace

TClockWatch::TClockWatch(std::function<void()> advanced) : m_watcher(Register(std::move(advanced))) {}

TClockWatch::~TClockWatch() {
    // TellWatchers may still hold this watcher in its copy of the list, so leaving the list alone
    // would not stop a late call.
    m_watcher->Gate.Close();
    TLock lock(g_mutex);
    g_watchers.erase(std::remove(g_watchers.begin(), g_watchers.end(), m_watcher), g_watchers.end());
}
