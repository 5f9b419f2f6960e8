// The node's workers as the node and the tasks share them: a close answers
// once every job taken has ended, whichever lane it ran on, and a stopped host
// has finished what it took and takes nothing more; what each worker keeps
// goes with the workers.
#include "TaskHost.h"
#include "WaitFor.h"

#include <QScopeGuard>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <utility>

TEST(TaskHost, AClosedHostAnswersOnceTheLastJobOfEitherLaneEnded) {
    std::promise<void> open;
    const std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> started{0};
    const auto held = [&](int) {
        ++started;
        opened.wait();
    };
    TTaskHost host(2, 4); // goes first: its workers end before what the jobs use
    bool released = false;
    const auto letGo = [&] {
        if (!std::exchange(released, true))
            open.set_value();
    };
    const auto letGoAnyway = qScopeGuard(letGo); // also when an assertion fails, before the workers end
    ASSERT_TRUE(host.Run(held));
    ASSERT_TRUE(host.TryRun(TTaskHost::TLane::PasswordChecks, held));
    ASSERT_TRUE(WaitFor([&] { return started == 2; }, 10000));
    int answered = 0;
    host.Close([&] { ++answered; });
    EXPECT_FALSE(host.Run([](int) {})) << "closed";
    EXPECT_FALSE(host.TryRun(TTaskHost::TLane::Tasks, [](int) {}));
    EXPECT_FALSE(host.Idle());
    EXPECT_EQ(answered, 0) << "the jobs still hold their workers";
    letGo();
    EXPECT_TRUE(WaitFor([&] { return answered == 1; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return host.Idle(); }, 10000)); // a worker counts itself free after its job
    EXPECT_EQ(answered, 1);
}

TEST(TaskHost, ACloseWithNothingUnderWayAnswersAtOnce) {
    TTaskHost host(1, 0);
    bool answered = false;
    host.Close([&] { answered = true; });
    EXPECT_TRUE(answered);
}

TEST(TaskHost, StopFinishesTheJobsTakenAndTakesNoMore) {
    std::atomic<int> ran{0};
    TTaskHost host(1, 4);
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

namespace {

// A connection that counts the jobs using it at once and says when it goes.
class ProbeDatabase : public TSqlDatabase {
public:
    ProbeDatabase(std::atomic<int>& overlaps, std::atomic<int>& closed) : m_overlaps(overlaps), m_closed(closed) {}
    ~ProbeDatabase() override { ++m_closed; }
    TSqlResult Execute(const QByteArray&, const TSqlPolicy&) override { return {}; }
    TSqlRows Query(const QByteArray&, const QList<QByteArray>&) override {
        m_overlaps += m_inUse.exchange(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // still at work when the stop comes
        m_inUse = false;
        return {};
    }

private:
    std::atomic<bool> m_inUse{false};
    std::atomic<int>& m_overlaps;
    std::atomic<int>& m_closed;
};

} // namespace

// What each worker keeps is used by no other at the same time, and stays until the host's last job
// has ended.
TEST(TaskHost, EachWorkerKeepsItsOwnResourcesUntilTheLastJobEnded) {
    std::atomic<int> closed{0}, overlaps{0}, used{0};
    TTaskHost host(3, 64);
    for (int worker = 0; worker < host.TaskWorkers(); ++worker)
        host.Resources(worker).StateDatabase = std::make_unique<ProbeDatabase>(overlaps, closed);
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(host.Run([&](int worker) {
            host.Resources(worker).StateDatabase->Query("", {});
            ++used;
        }));
    host.Stop();
    EXPECT_EQ(used, 24);
    EXPECT_EQ(overlaps, 0) << "two jobs used one worker's connection at once";
    EXPECT_EQ(closed, 3) << "the connections go with the workers";
    EXPECT_THROW(host.Resources(0), std::out_of_range);
}
