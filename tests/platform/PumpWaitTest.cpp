// Waits that run the calling thread's events meanwhile: a fixed while, and a
// condition that another thread notifies.
#include "PumpWait.h"
#include "SteadyClock.h"
#include "ThreadMailbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(PumpWait, RunsEventsUntilStrictlyMoreThanItsTime) {
    int fired = 0;
    QTimer::singleShot(5, [&] { ++fired; });
    QElapsedTimer clock;
    clock.start();
    PumpWait(40);
    EXPECT_GT(clock.elapsed(), 40);
    EXPECT_EQ(fired, 1);
    clock.restart();
    PumpWait(0);
    EXPECT_GE(clock.nsecsElapsed(), 1'000'000); // at least one tick
}

// Once the exit was asked for, every loop returns at once: the wait must sleep out its time, not spin.
TEST(PumpWait, AfterTheExitWasAskedForItSleepsOutItsTimeWithoutSpinning) {
    int64_t elapsedMs = 0, busyMs = 0;
    QTimer::singleShot(0, [&] {
        QCoreApplication::exit(0);
        timespec cpuBefore{}, cpuAfter{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
        QElapsedTimer clock;
        clock.start();
        PumpWait(300);
        elapsedMs = clock.elapsed();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
        busyMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1000 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1'000'000;
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_GT(elapsedMs, 300);
    EXPECT_LT(busyMs, 100) << "the wait kept a core busy";
}

TEST(PumpCondition, ANotifyFromAnotherThreadEndsTheWaitAndEventsRunMeanwhile) {
    TPumpCondition condition;
    std::atomic<bool> done{false};
    int events = 0;
    QTimer::singleShot(10, [&] { ++events; });
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
        condition.Notify();
    });
    EXPECT_EQ(condition.Wait([&] { return done.load(); }, std::chrono::seconds(20)),
              TPumpCondition::TResult::Satisfied);
    other.join();
    EXPECT_EQ(events, 1);
}

TEST(PumpCondition, TheTimeOutFollowsTheSteadyClock) {
    TPumpCondition condition;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(condition.Wait([] { return false; }, std::chrono::milliseconds(50)), TPumpCondition::TResult::TimedOut);
    EXPECT_GE(clock.elapsed(), 50);
    // A wait of a minute ends when the clock is moved past it.
    QTimer::singleShot(50, [] { SteadyClock::Advance(std::chrono::seconds(61)); });
    EXPECT_EQ(condition.Wait([] { return false; }, std::chrono::seconds(60)), TPumpCondition::TResult::TimedOut);
}

// Its owner goes away while the wait runs the owner's thread's events.
TEST(PumpCondition, AConditionDestroyedDuringItsWaitIsAbandoned) {
    auto* condition = new TPumpCondition;
    QTimer::singleShot(20, [condition] { delete condition; });
    bool asked = false;
    EXPECT_EQ(condition->Wait(
                  [&] {
                      asked = true;
                      return false;
                  },
                  std::chrono::seconds(20)),
              TPumpCondition::TResult::Abandoned);
    EXPECT_TRUE(asked);
}

TEST(PumpCondition, AWorkerThreadWaitsInItsOwnEventLoop) {
    TPumpCondition condition;
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    std::thread worker([&] {
        TThreadMailbox::OfCurrentThread(); // a thread of its own gets its event dispatcher
        int workerEvents = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++workerEvents; });
        timer.start(5);
        result = int(condition.Wait([&] { return done.load() && workerEvents > 0; }, std::chrono::seconds(20)));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    condition.Notify();
    worker.join();
    EXPECT_EQ(result, int(TPumpCondition::TResult::Satisfied));
}

} // namespace
