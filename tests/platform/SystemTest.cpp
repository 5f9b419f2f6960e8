// The system routines and the waiting and threading helpers of platform/.
#include "CallbackGate.h"
#include "HostNames.h"
#include "MwSysUtils.h"
#include "PumpWait.h"
#include "SteadyClock.h"
#include "SystemInfo.h"
#include "ThreadMailbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

TEST(SystemInfo, MachineTexts) {
    EXPECT_TRUE(GetTempDir().endsWith('/'));
    EXPECT_FALSE(GetLocalComputerName().isEmpty());
    const QByteArray local = GetLocalIPv4Text();
    EXPECT_TRUE(local == "0.0.0.0" || (local.endsWith(' ') && IsIPv4Text(local.chopped(1)))) << local.constData();
    QByteArray address = "unchanged";
    EXPECT_TRUE(ResolveHostIPv4("localhost", address));
    EXPECT_EQ(address, QByteArray("127.0.0.1"));
    address = "unchanged";
    EXPECT_FALSE(ResolveHostIPv4("no-such-host.invalid", address));
    // A DNS name holds at most 255 octets, so a label of 256 characters can't be resolved whatever
    // the network answers.
    EXPECT_FALSE(ResolveHostIPv4(QByteArray(256, 'a'), address));
    EXPECT_EQ(address, QByteArray("unchanged"));
    // SystemErrorText takes no argument and reads errno, so errno is set directly before the call,
    // where nothing in between can change it.
    errno = ENOENT;
    EXPECT_EQ(SystemErrorText(), QString("No such file or directory\n"));
    const QString running = GetOsVersionText();
    // Only the end of the text is fixed, for example " 6.8 (Build 12: abc)"; what comes before the
    // version is left open.
    EXPECT_TRUE(running.contains(QRegularExpression(R"( \d+\.\d+ \(Build \d+: \w+\)$)"))) << running.toStdString();
}

TEST(PumpWait, RunsEventsUntilStrictlyMoreThanItsTime) {
    int fired = 0;
    // This timer belongs to the test's own thread, so it can fire only if PumpWait runs that
    // thread's events while it waits.
    QTimer::singleShot(5, [&] { ++fired; });
    QElapsedTimer clock;
    clock.start();
    PumpWait(40);
    // elapsed() cuts down to whole milliseconds: a wait of 40.9 ms reads as 40 and fails here, so
    // at least 41 ms must have passed.
    EXPECT_GT(clock.elapsed(), 40);
    EXPECT_EQ(fired, 1);
    clock.restart();
    PumpWait(0);
    // Measured in nanoseconds: 1'000'000 is one millisecond, so even a wait of zero must take that
    // long.
    EXPECT_GE(clock.nsecsElapsed(), 1'000'000); // at least one tick
}

// Once the exit was asked for, every loop returns at once: the wait must sleep out its time, not spin.
TEST(PumpWait, AfterTheExitWasAskedForItSleepsOutItsTimeWithoutSpinning) {
    int64_t elapsedMs = 0, busyMs = 0;
    // The timer of 0 ms runs its callback inside exec() below. The exit is asked for first, so
    // PumpWait runs while the application's loop is already told to end but can't return before
    // this callback does.
    QTimer::singleShot(0, [&] {
        QCoreApplication::exit(0);
        timespec cpuBefore{}, cpuAfter{};
        // This clock counts only the processor time of the calling thread, which stands still
        // while it sleeps. Wall time shows that the wait lasted, processor time that it didn't
        // spin.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
        QElapsedTimer clock;
        clock.start();
        PumpWait(300);
        elapsedMs = clock.elapsed();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
        // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000 -
        // 800 = 200 ms.
        busyMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1000 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1'000'000;
    });
    // exec() returns only after the callback has finished, so both measurements are set when they
    // are checked.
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
        // The flag is set before the notify. The other way round, the waiter could wake, find the
        // flag still false and go on waiting with no further notify to come.
        done = true;
        condition.Notify();
    });
    // The 20 seconds are only a ceiling for a notify that gets lost; the result then is not
    // Satisfied and the test fails instead of hanging.
    EXPECT_EQ(condition.Wait([&] { return done.load(); }, std::chrono::seconds(20)),
              TPumpCondition::TResult::Satisfied);
    other.join();
    EXPECT_EQ(events, 1);
}

TEST(PumpCondition, TheTimeOutFollowsTheSteadyClock) {
    TPumpCondition condition;
    QElapsedTimer clock;
    clock.start();
    // The predicate never holds, so only the time-out can end this wait.
    EXPECT_EQ(condition.Wait([] { return false; }, std::chrono::milliseconds(50)), TPumpCondition::TResult::TimedOut);
    EXPECT_GE(clock.elapsed(), 50);
    // A wait of a minute ends when the clock is moved past it.
    QTimer::singleShot(50, [] { SteadyClock::Advance(std::chrono::seconds(61)); });
    EXPECT_EQ(condition.Wait([] { return false; }, std::chrono::seconds(60)), TPumpCondition::TResult::TimedOut);
}

// Its owner goes away while the wait runs the owner's thread's events.
TEST(PumpCondition, AConditionDestroyedDuringItsWaitIsAbandoned) {
    // Made with new because the timer's callback deletes it in the middle of Wait. The test must
    // neither delete it nor use it again afterwards.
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
    // Shows that the wait had really begun and asked its predicate, rather than giving up at the
    // start.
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
        // The predicate also needs a tick of the worker's own timer. The flag alone would not
        // prove that events run on this thread during the wait.
        result = int(condition.Wait([&] { return done.load() && workerEvents > 0; }, std::chrono::seconds(20)));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    condition.Notify();
    worker.join();
    EXPECT_EQ(result, int(TPumpCondition::TResult::Satisfied));
}

TEST(ThreadMailbox, WorkRunsOnTheMailboxThreadAndIsDroppedOnceItHasEnded) {
    // Held by the test as well, so that the mailbox can still be asked after its thread has ended.
    std::shared_ptr<TThreadMailbox> workerBox;
    std::atomic<bool> ran{false}, stop{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        workerBox = TThreadMailbox::OfCurrentThread();
        while (!stop) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One last pass, for work posted after the loop's final processEvents() and before the
        // thread ends.
        QCoreApplication::processEvents();
    });
    while (!workerBox)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(workerBox->OnCurrentThread());
    const std::thread::id workerId = worker.get_id();
    EXPECT_TRUE(workerBox->Post([&] {
        ranOn = std::this_thread::get_id();
        // Set after ranOn, which is a plain variable: the test reads ranOn only once it has seen
        // this atomic flag, so the two threads never touch it at the same time.
        ran = true;
    }));
    while (!ran)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ranOn, workerId);
    stop = true;
    worker.join();
    // With the thread joined, nothing could run the work. Post must say so by returning false, and
    // the work itself fails the test if it runs after all.
    EXPECT_FALSE(workerBox->Post([] { ADD_FAILURE() << "ran after its thread ended"; }));
    EXPECT_TRUE(TThreadMailbox::OfCurrentThread()->OnCurrentThread());
}

TEST(CallbackGate, CloseWaitsForCallsInsideOnOtherThreadsButNotForItsOwn) {
    TCallbackGate gate;
    std::atomic<bool> inside{false}, release{false}, left{false};
    std::thread caller([&] {
        // The pass counts as a call inside the gate until the end of the lambda, so left is
        // already true when the gate sees this call go.
        TCallbackGate::TPass pass(gate);
        inside = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = true;
    });
    while (!inside)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread closer([&] {
        // Close runs while its own thread holds a pass. If it waited for that pass too, it would
        // wait for itself and never return.
        TCallbackGate::TPass own(gate); // a call that closes its own object's gate
        gate.Close();
        EXPECT_TRUE(left.load()) << "Close returned while a call was still inside";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The caller is still inside, as release is not set yet, so Close can't have finished; new
    // calls must be refused from the moment it starts.
    EXPECT_FALSE(gate.Enter()) << "closing: no new call enters";
    release = true;
    caller.join();
    closer.join();
    EXPECT_TRUE(gate.Closed());
}

TEST(SteadyClock, RoundsToWholeSecondsAndMovesOnlyForward) {
    const SteadyClock::TimePoint start = SteadyClock::Now();
    EXPECT_EQ(SteadyClock::RoundedSecondsSince(start - std::chrono::milliseconds(1499)), 1);
    // 2.6 s gives 3, so the seconds are rounded to the nearest and not cut down to 2.
    EXPECT_EQ(SteadyClock::RoundedSecondsSince(start - std::chrono::milliseconds(2600)), 3);
    int watched = 0;
    {
        // The callback runs on an Advance made while the watch lives. Only the one of 30 s falls
        // in this scope, so the count stays at 1.
        TClockWatch watch([&] { ++watched; });
        SteadyClock::Advance(std::chrono::seconds(30));
    }
    SteadyClock::Advance(std::chrono::seconds(1)); // the watch is gone
    EXPECT_EQ(watched, 1);
    // The two advances make 30 + 1 = 31 s; the real time the test took comes on top, hence "at
    // least".
    EXPECT_GE(SteadyClock::RoundedSecondsSince(start), 31);
}

} // namespace
