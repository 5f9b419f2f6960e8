#include "ThreadTimer.h"
#include "SteadyClock.h"
#include "WaitFor.h"

#include <atomic>
#include <gtest/gtest.h>

namespace {

// The test moves the steady clock instead of waiting, with an interval so long that real time never
// reaches it: every call comes from a move of the clock.
TEST(ThreadTimer, FirstCallComesOneIntervalAfterEnablingAndNoneOnceDisabled) {
    constexpr std::chrono::minutes kInterval{10};
    const SteadyClock::TimePoint start = SteadyClock::Now();
    std::atomic<int> calls{0};
    std::atomic<int64_t> firstAtMs{-1};
    TThreadTimer timer(int(std::chrono::milliseconds(kInterval).count()), 7, [&](int tag) {
        if (tag == 7 && calls++ == 0)
            firstAtMs = SteadyClock::MillisecondsSince(start);
    });
    SteadyClock::Advance(2 * kInterval); // not enabled yet: nothing is due
    timer.SetEnabled(true);
    SteadyClock::Advance(kInterval - std::chrono::seconds(1)); // not a whole interval since enabling
    SteadyClock::Advance(std::chrono::seconds(2));
    ASSERT_TRUE(WaitFor([&] { return calls >= 1; }));
    EXPECT_GE(firstAtMs, std::chrono::milliseconds(3 * kInterval).count()) << "a call came early";
    SteadyClock::Advance(kInterval);
    ASSERT_TRUE(WaitFor([&] { return calls >= 2; })) << "the next interval starts when the call returns";

    timer.SetEnabled(false);
    const int stopped = calls;
    SteadyClock::Advance(3 * kInterval);
    timer.Terminate();
    EXPECT_EQ(calls, stopped);
}

} // namespace
