// Failed logins slow the next answers for that account and that address,
// doubling up to a ceiling, and never lock anyone out.
#include "LoginThrottle.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const auto kStart = TLoginThrottle::TClock::time_point() + 1h;

} // namespace

TEST(LoginThrottle, DelaysDoubleBeyondTheFreeFailuresUpToTheCeiling) {
    TLoginThrottle throttle(2, 1500ms);
    const std::vector<std::chrono::milliseconds> expected{0ms, 0ms, 250ms, 500ms, 1000ms, 1500ms, 1500ms};
    for (size_t failures = 0; failures < expected.size(); ++failures) {
        EXPECT_EQ(throttle.DelayFor("Admin", "10.0.0.1", kStart), expected[failures]) << failures << " failures";
        throttle.Failed("admin", "10.0.0.1", kStart);
    }
}

TEST(LoginThrottle, AccountAndAddressAreCountedApart) {
    TLoginThrottle throttle(1, 8000ms);
    for (int i = 0; i < 3; ++i)
        throttle.Failed("admin", "10.0.0.1", kStart);
    EXPECT_GT(throttle.DelayFor("ADMIN", "10.0.0.9", kStart), 0ms) << "the account, from another address";
    EXPECT_GT(throttle.DelayFor("bob", "10.0.0.1", kStart), 0ms) << "another account, from that address";
    EXPECT_EQ(throttle.DelayFor("bob", "10.0.0.9", kStart), 0ms);
    // Guesses at accounts that do not exist count against the address only.
    throttle.Failed({}, "10.0.0.7", kStart);
    throttle.Failed({}, "10.0.0.7", kStart);
    EXPECT_GT(throttle.DelayFor("carol", "10.0.0.7", kStart), 0ms);
    EXPECT_EQ(throttle.DelayFor("carol", "10.0.0.8", kStart), 0ms);
}

TEST(LoginThrottle, ASuccessOrTimeForgetsTheFailures) {
    TLoginThrottle throttle(0, 8000ms);
    throttle.Failed("admin", "10.0.0.1", kStart);
    EXPECT_GT(throttle.DelayFor("admin", "10.0.0.1", kStart), 0ms);
    throttle.Succeeded("admin", "10.0.0.1");
    EXPECT_EQ(throttle.DelayFor("admin", "10.0.0.1", kStart), 0ms);
    throttle.Failed("admin", "10.0.0.1", kStart);
    EXPECT_EQ(throttle.DelayFor("admin", "10.0.0.1", kStart + TLoginThrottle::kMemory + 1s), 0ms);
}

TEST(LoginThrottle, TracksABoundedNumberOfAddresses) {
    TLoginThrottle throttle(0, 8000ms);
    throttle.Failed({}, "first", kStart);
    for (size_t i = 0; i < TLoginThrottle::kMaxTracked; ++i)
        throttle.Failed({}, QByteArray::number(qulonglong(i)), kStart + 1s);
    // The oldest was forgotten to make room; the newest are still counted.
    EXPECT_EQ(throttle.DelayFor({}, "first", kStart + 1s), 0ms);
    EXPECT_GT(throttle.DelayFor({}, QByteArray::number(qulonglong(TLoginThrottle::kMaxTracked - 1)), kStart + 1s), 0ms);
}

TEST(LoginThrottle, LoginsFromOneAddressTakeTurnsButAnAccountsDelayDoesNotQueue) {
    TLoginThrottle throttle(1, 8000ms);
    throttle.Failed("admin", "10.0.0.1", kStart);
    // Three logins from the throttled address at once wait one after the other.
    EXPECT_EQ(throttle.Reserve("x", "10.0.0.1", kStart), 250ms);
    EXPECT_EQ(throttle.Reserve("y", "10.0.0.1", kStart), 500ms);
    EXPECT_EQ(throttle.Reserve("z", "10.0.0.1", kStart + 100ms), 650ms);
    // The account's own delay is the same for every login of it from elsewhere: no one can queue
    // a real user's login behind a crowd of guesses.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(throttle.Reserve("admin", "10.0.0.2", kStart), 250ms);
}
