// The node's worker pool: jobs run side by side, the queue in front of the
// workers is bounded, and a closed pool still finishes what it took.
#include "TaskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

namespace {

// A job that holds its worker until the test lets it go.
struct Gate {
    std::promise<void> open;
    // The initializer takes its future from open, so open must stay declared before it. A shared
    // future lets any number of jobs wait for the one release.
    std::shared_future<void> opened = open.get_future().share();
    // The job keeps a pointer to the gate and a reference to the counter, so both must live until
    // it has run.
    TTaskPool::TJob Job(std::atomic<int>& started) {
        return [this, &started](int) {
            ++started;
            opened.wait();
        };
    }
};

// The condition is evaluated once more after the loop, so one that comes true during the last
// sleep still counts; it must bear being called repeatedly.
template <typename Condition> bool Eventually(Condition condition) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

} // namespace

TEST(TaskPool, JobsRunSideBySideOnDistinctWorkers) {
    TTaskPool pool(3, 0);
    std::mutex mutex;
    std::set<int> workers;
    std::atomic<int> started{0};
    Gate gate;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.TrySubmit([&](int worker) {
            {
                // The jobs run at the same time and share the set, so each insert needs the lock.
                std::lock_guard lock(mutex);
                workers.insert(worker);
            }
            ++started;
            gate.opened.wait();
        }));
    // All three hold their workers at once: none waits for another to end.
    EXPECT_TRUE(Eventually([&] { return started == 3; }));
    gate.open.set_value();
    EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    // Three different numbers from three jobs mean that no worker ran two of them.
    EXPECT_EQ(workers, (std::set<int>{0, 1, 2}));
}

TEST(TaskPool, TheQueueInFrontOfBusyWorkersIsBounded) {
    struct Case {
        int workers, queueLimit;
    };
    // With 2 workers and a queue of 3, five held jobs are taken and the sixth is refused; with 1
    // and 0, already the second is.
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{2, 3}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, queue " << c.queueLimit);
        TTaskPool pool(c.workers, c.queueLimit);
        std::atomic<int> started{0};
        Gate gate;
        for (int i = 0; i < c.workers + c.queueLimit; ++i)
            EXPECT_TRUE(pool.TrySubmit(gate.Job(started))) << i;
        EXPECT_FALSE(pool.TrySubmit([](int) { ADD_FAILURE() << "a refused job ran"; }));
        // Only the sum is certain here: a worker may not have picked up its job yet, which then
        // still counts as queued.
        EXPECT_EQ(pool.Load().Queued + pool.Load().Running, c.workers + c.queueLimit);
        // The node's own jobs are not refused.
        std::atomic<bool> ownRan{false};
        // The pool is full at this point, so Submit has to go past the limit that TrySubmit keeps.
        EXPECT_TRUE(pool.Submit([&](int) { ownRan = true; }));
        gate.open.set_value();
        EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        EXPECT_EQ(started, c.workers + c.queueLimit);
        EXPECT_TRUE(ownRan);
        EXPECT_TRUE(pool.TrySubmit([](int) {})) << "room again once the workers are free";
    }
}

TEST(TaskPool, AClosedPoolTakesNothingButFinishesWhatItTook) {
    TTaskPool pool(1, 2);
    std::atomic<int> started{0};
    Gate gate;
    ASSERT_TRUE(pool.TrySubmit(gate.Job(started)));
    // The only worker is held by the first job, so this one is still waiting when the pool closes;
    // the final count of 2 shows that it ran all the same.
    ASSERT_TRUE(pool.TrySubmit(gate.Job(started)));
    pool.Close();
    EXPECT_FALSE(pool.TrySubmit([](int) {}));
    EXPECT_FALSE(pool.Submit([](int) {}));
    EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
        << "idle while a job still holds its worker";
    gate.open.set_value();
    EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(started, 2);
}
