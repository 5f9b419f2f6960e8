// Work posted to a thread's event loop.
#include "ThreadMailbox.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(ThreadMailbox, WorkRunsOnTheMailboxThreadAndIsDroppedOnceItHasEnded) {
    std::shared_ptr<TThreadMailbox> workerBox;
    std::atomic<bool> ran{false}, stop{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        workerBox = TThreadMailbox::OfCurrentThread();
        while (!stop) {
            // Posted work runs inside this call. The short sleep keeps the loop from taking a
            // whole core while it waits for the stop.
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        QCoreApplication::processEvents();
    });
    while (!workerBox)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(workerBox->OnCurrentThread());
    const std::thread::id workerId = worker.get_id();
    EXPECT_TRUE(workerBox->Post([&] {
        ranOn = std::this_thread::get_id();
        // Comes after ranOn on purpose: the test waits for this atomic flag before it reads the
        // plain thread id.
        ran = true;
    }));
    while (!ran)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ranOn, workerId);
    stop = true;
    worker.join();
    // The test's shared pointer outlives the worker, so the mailbox can still be asked. It must
    // refuse the work, not queue it for a thread that is gone.
    EXPECT_FALSE(workerBox->Post([] { ADD_FAILURE() << "ran after its thread ended"; }));
    EXPECT_TRUE(TThreadMailbox::OfCurrentThread()->OnCurrentThread());
}

} // namespace
