// The steady clock that the timers and time-outs read.
#include "SteadyClock.h"

#include <gtest/gtest.h>

namespace {

TEST(SteadyClock, RoundsToWholeSecondsAndMovesOnlyForward) {
    const SteadyClock::TimePoint start = SteadyClock::Now();
    EXPECT_EQ(SteadyClock::RoundedSecondsSince(start - std::chrono::milliseconds(1499)), 1);
    EXPECT_EQ(SteadyClock::RoundedSecondsSince(start - std::chrono::milliseconds(2600)), 3);
    int watched = 0;
    {
        TClockWatch watch([&] { ++watched; });
        SteadyClock::Advance(std::chrono::seconds(30));
    }
    SteadyClock::Advance(std::chrono::seconds(1)); // the watch is gone
    EXPECT_EQ(watched, 1);
    EXPECT_GE(SteadyClock::RoundedSecondsSince(start), 31);
}

} // namespace
