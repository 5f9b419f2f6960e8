// What the heartbeat's ticks decide, on a clock the test moves.
#include "Heartbeat.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

namespace {

using TRequest = THeartbeat::TRequest;

TEST(Heartbeat, TicksDecideByTheIntervalsOnTheSteadyClock) {
    THeartbeat::TSchedule schedule;
    schedule.HeartbeatIntervalSec = 15;
    schedule.LoggedIn = true;
    std::vector<TRequest> sent;
    THeartbeat heartbeat([&] { return schedule; }, [&](TRequest request) { sent.push_back(request); });
    const auto tick = [&](int seconds) {
        SteadyClock::Advance(std::chrono::seconds(seconds));
        return heartbeat.Tick();
    };
    heartbeat.ResetTimes(); // as the connect does: the first tick finds one due
    EXPECT_EQ(tick(2), TRequest::Heartbeat);
    EXPECT_EQ(tick(2), TRequest::None);
    EXPECT_EQ(tick(2), TRequest::None);
    EXPECT_EQ(tick(2), TRequest::Heartbeat) << "interval 15: due 5 s after the last one, so in the third tick";

    schedule.BalanceQueryEnabled = true;
    schedule.BalanceQueryIntervalSec = 60;
    EXPECT_EQ(tick(2), TRequest::LoadQuery) << "never queried: due at once, but never with a heartbeat";
    EXPECT_EQ(tick(2), TRequest::None);
    EXPECT_EQ(tick(2), TRequest::Heartbeat);
    EXPECT_EQ(tick(60), TRequest::Heartbeat) << "the heartbeat comes first when both are due";
    EXPECT_EQ(tick(2), TRequest::LoadQuery);

    schedule.LoggedIn = false;
    EXPECT_EQ(tick(30), TRequest::ConnectionInfo) << "before the login: a connection-info request instead";

    heartbeat.LoginAccepted(); // the next heartbeat is a whole interval away
    schedule.LoggedIn = true;
    schedule.BalanceQueryEnabled = false;
    EXPECT_EQ(tick(4), TRequest::None);
    EXPECT_EQ(tick(1), TRequest::Heartbeat);
    EXPECT_TRUE(sent.empty()) << "Tick decides; only the timer sends";
}

TEST(Heartbeat, TheTimerSendsWhatIsDueEveryTwoSeconds) {
    THeartbeat::TSchedule schedule;
    schedule.LoggedIn = true;
    std::atomic<int> heartbeats{0};
    THeartbeat heartbeat([&] { return schedule; },
                         [&](TRequest request) { heartbeats += request == TRequest::Heartbeat; });
    // The steady clock is moved, not waited for: each tick comes from a move.
    heartbeat.Start(true);
    SteadyClock::Advance(std::chrono::milliseconds(THeartbeat::kTickMs));
    EXPECT_TRUE(WaitFor([&] { return heartbeats == 1; }, 10000));
    heartbeat.Stop();
    heartbeat.Start(false); // in the intranet: never
    SteadyClock::Advance(std::chrono::hours(1));
    // An enabled timer's thread, woken by the move, sends at once (as above); this one must not.
    EXPECT_FALSE(WaitFor([&] { return heartbeats > 1; }, 300));
    heartbeat.Stop();
    EXPECT_EQ(heartbeats, 1);
}

} // namespace
