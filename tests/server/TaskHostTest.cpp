// The node's workers as the node and the tasks share them: a close answers
// once every job taken has ended, whichever lane it ran on, and a stopped host
// has finished what it took and takes nothing more.
#include "TaskHost.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

TEST(TaskHost, AClosedHostAnswersOnceTheLastJobOfEitherLaneEnded) {
    TTaskHost host(2, 4);
    std::promise<void> open;
    const std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> started{0};
    const auto held = [&](int) {
        ++started;
        opened.wait();
    };
    ASSERT_TRUE(host.Run(held));
    ASSERT_TRUE(host.TryRun(TTaskHost::TLane::PasswordChecks, held));
    ASSERT_TRUE(WaitFor([&] { return started == 2; }, 10000));
    int answered = 0;
    host.Close([&] { ++answered; });
    EXPECT_FALSE(host.Run([](int) {})) << "closed";
    EXPECT_FALSE(host.TryRun(TTaskHost::TLane::Tasks, [](int) {}));
    EXPECT_FALSE(host.Idle());
    EXPECT_EQ(answered, 0) << "the jobs still hold their workers";
    open.set_value();
    EXPECT_TRUE(WaitFor([&] { return answered == 1; }, 10000));
    EXPECT_TRUE(host.Idle());
}

TEST(TaskHost, ACloseWithNothingUnderWayAnswersAtOnce) {
    TTaskHost host(1, 0);
    bool answered = false;
    host.Close([&] { answered = true; });
    EXPECT_TRUE(answered);
}

TEST(TaskHost, StopFinishesTheJobsTakenAndTakesNoMore) {
    TTaskHost host(1, 4);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(host.Run([&](int worker) {
            EXPECT_EQ(worker, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++ran;
        }));
    host.Stop();
    EXPECT_EQ(ran, 3);
    EXPECT_FALSE(host.Run([](int) {}));
    EXPECT_FALSE(host.TryRun(TTaskHost::TLane::PasswordChecks, [](int) {}));
    EXPECT_TRUE(host.Idle());
}
