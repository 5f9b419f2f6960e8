// The epoll event loop runs what Qt's loops run: timers once and repeating,
// with their remaining time; socket notifiers, also ones that go or come
// while their descriptor is ready; work posted from other threads; deferred
// deletes; and a loop that quits. Each test runs a thread on it.
#include "EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A thread whose loop is the epoll one; work runs on it and the test waits for the loop to end.
class EpollThread {
public:
    EpollThread() {
        m_thread.setEventDispatcher(new TEpollEventDispatcher);
        m_thread.start();
    }
    ~EpollThread() {
        m_thread.quit();
        m_thread.wait();
    }
    // Runs work on the thread (inside its loop) and waits until it calls done or 10 s pass.
    bool Run(const std::function<void(std::function<void()> done)>& work) {
        auto finished = std::make_shared<std::promise<void>>();
        auto future = finished->get_future();
        QMetaObject::invokeMethod(
            m_context.get(), [work, finished] { work([finished] { finished->set_value(); }); }, Qt::QueuedConnection);
        return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    QThread& Thread() { return m_thread; }

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_context = [this] {
        auto context = std::make_unique<QObject>();
        context->moveToThread(&m_thread);
        return context;
    }();
};

} // namespace

TEST(EpollEventDispatcher, IsTheThreadsLoop) {
    EpollThread thread;
    EXPECT_NE(dynamic_cast<TEpollEventDispatcher*>(thread.Thread().eventDispatcher()), nullptr);
}

TEST(EpollEventDispatcher, TimersFireOnceOrRepeatAndTellTheirRemainingTime) {
    EpollThread thread;
    int repeats = 0;
    int remaining = -2;
    ASSERT_TRUE(thread.Run([&](std::function<void()> done) {
        auto* once = new QTimer;
        once->setSingleShot(true);
        auto* repeating = new QTimer;
        auto* far = new QTimer;
        far->start(std::chrono::minutes(1));
        remaining = far->remainingTime();
        QObject::connect(repeating, &QTimer::timeout, [=, &repeats] {
            if (++repeats == 5) {
                repeating->stop();
                once->start(20);
            }
        });
        QObject::connect(once, &QTimer::timeout, [=] {
            delete once;
            delete repeating;
            delete far;
            done();
        });
        repeating->start(5);
    }));
    EXPECT_EQ(repeats, 5);
    EXPECT_GT(remaining, 59000);
    EXPECT_LE(remaining, 60000);
}

TEST(EpollEventDispatcher, ANotifierFiresWhileItsDescriptorIsReadyAndNotAfterItGoes) {
    EpollThread thread;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    QByteArray received;
    int writable = 0;
    ASSERT_TRUE(thread.Run([&](std::function<void()> done) {
        auto* reader = new QSocketNotifier(fds[0], QSocketNotifier::Read);
        auto* writer = new QSocketNotifier(fds[0], QSocketNotifier::Write);
        // Read and write notifiers share the descriptor: switching one off leaves the other.
        QObject::connect(writer, &QSocketNotifier::activated, [=, &writable] {
            ++writable;
            writer->setEnabled(false);
            [[maybe_unused]] const ssize_t sent = write(fds[1], "ab", 2);
        });
        QObject::connect(reader, &QSocketNotifier::activated, [=, &received] {
            char buffer[16];
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            received.append(buffer, int(std::max<ssize_t>(got, 0)));
            if (received == "ab") {
                // Deleted inside its own activation: nothing of it may run after.
                delete reader;
                delete writer;
                [[maybe_unused]] const ssize_t more = write(fds[1], "c", 1);
                QTimer::singleShot(50, done);
            }
        });
    }));
    EXPECT_EQ(received, "ab");
    EXPECT_EQ(writable, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(EpollEventDispatcher, WorkPostedFromOtherThreadsAndDeferredDeletesRun) {
    EpollThread thread;
    std::atomic<int> ran{0};
    QObject* receiver = nullptr;
    QPointer<QObject> doomed;
    ASSERT_TRUE(thread.Run([&](std::function<void()> done) {
        receiver = new QObject;
        doomed = new QObject;
        doomed->deleteLater();
        done();
    }));
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i)
        posters.emplace_back([&] {
            for (int j = 0; j < 250; ++j)
                QMetaObject::invokeMethod(
                    receiver, [&] { ++ran; }, Qt::QueuedConnection);
        });
    for (std::thread& poster : posters)
        poster.join();
    ASSERT_TRUE(thread.Run([&](std::function<void()> done) {
        QTimer::singleShot(0, [&, done] {
            delete receiver;
            done();
        });
    }));
    EXPECT_EQ(ran, 1000);
    EXPECT_TRUE(doomed.isNull());
}

TEST(EpollEventDispatcher, ALoopQuitsAndANestedLoopRuns) {
    EpollThread thread;
    bool nestedRan = false;
    ASSERT_TRUE(thread.Run([&](std::function<void()> done) {
        QEventLoop nested;
        QTimer::singleShot(10, &nested, [&] {
            nestedRan = true;
            nested.quit();
        });
        nested.exec();
        done();
    }));
    EXPECT_TRUE(nestedRan);
    thread.Thread().quit();
    EXPECT_TRUE(thread.Thread().wait(5000));
}
