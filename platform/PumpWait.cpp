#include "PumpWait.h"

#include "Mutex.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Runs an event loop until it is told to quit or the time is up. False when it could not run: once
// the application is leaving, the main thread's loops return at once.
bool RunLoopFor(QEventLoop& loop, int64_t milliseconds) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(std::chrono::milliseconds(milliseconds));
    return loop.exec() != -1;
}

} // namespace

void PumpWait(uint32_t milliseconds) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int64_t remaining = int64_t(milliseconds) + 1 - clock.elapsed();
        if (remaining <= 0)
            return;
        QEventLoop loop;
        if (!QCoreApplication::instance() || !RunLoopFor(loop, remaining))
            std::this_thread::sleep_for(std::chrono::milliseconds(remaining)); // no events to serve
    }
}

struct TPumpWaiter {
    QEventLoop* Loop = nullptr; // while the waiting thread runs its loop
    bool Woken = false;
    TCondition Plain; // for a thread that waits without running events
};

struct TPumpWaiters {
    TMutex Mutex;
    std::vector<TPumpWaiter*> Waiting GUARDED_BY(Mutex);
    bool Destroyed GUARDED_BY(Mutex) = false;

    void WakeAll() {
        TLock lock(Mutex);
        for (TPumpWaiter* waiter : Waiting) {
            waiter->Woken = true;
            if (waiter->Loop)
                QCoreApplication::postEvent(waiter->Loop, new QEvent(QEvent::Quit)); // the loop quits on it
            waiter->Plain.NotifyAll();
        }
    }
};

TPumpCondition::TPumpCondition()
    : m_waiters(std::make_shared<TPumpWaiters>()), m_clockWatch([waiters = m_waiters] { waiters->WakeAll(); }) {}

TPumpCondition::~TPumpCondition() {
    {
        TLock lock(m_waiters->Mutex);
        m_waiters->Destroyed = true;
    }
    m_waiters->WakeAll();
}

void TPumpCondition::Notify() {
    m_waiters->WakeAll();
}

namespace {

// Sleeps until woken or the time is up, running the thread's events if it can.
void Sleep(TPumpWaiters& waiters, TPumpWaiter& waiter, int64_t milliseconds) {
    if (QCoreApplication::instance()) {
        QEventLoop loop;
        {
            TLock lock(waiters.Mutex);
            if (waiter.Woken)
                return;
            waiter.Loop = &loop;
        }
        const bool ran = RunLoopFor(loop, milliseconds);
        TLock lock(waiters.Mutex);
        waiter.Loop = nullptr;
        if (ran)
            return;
    }
    TLock lock(waiters.Mutex);
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!waiter.Woken && waiter.Plain.WaitUntil(lock, due)) {
    }
}

} // namespace

TPumpCondition::TResult TPumpCondition::Wait(const std::function<bool()>& satisfied,
                                             std::chrono::milliseconds timeout) {
    const std::shared_ptr<TPumpWaiters> waiters = m_waiters; // outlives this object if its owner goes
    const SteadyClock::TimePoint due = SteadyClock::Now() + timeout;
    for (;;) {
        if (satisfied())
            return TResult::Satisfied;
        const int64_t remaining = std::chrono::ceil<std::chrono::milliseconds>(due - SteadyClock::Now()).count();
        if (remaining <= 0)
            return TResult::TimedOut;
        TPumpWaiter waiter;
        {
            TLock lock(waiters->Mutex);
            waiters->Waiting.push_back(&waiter);
        }
        if (!satisfied()) // a Notify that came before the registration must not be missed
            Sleep(*waiters, waiter, remaining);
        TLock lock(waiters->Mutex);
        waiters->Waiting.erase(std::find(waiters->Waiting.begin(), waiters->Waiting.end(), &waiter));
        if (waiters->Destroyed)
            return TResult::Abandoned;
    }
}
