// An event loop for a thread that holds many sockets at once, on Linux's
// epoll: a wake-up costs what it delivers, not the number of sockets the
// thread watches. Qt's own loops poll every registered socket at each
// wake-up, which at ten thousand connections is most of a core at rest.
// Install it for the main thread before the application object is made
// (QCoreApplication::setEventDispatcher), or for a QThread before it starts.
#pragma once

#include <QAbstractEventDispatcher>
#include <atomic>
#include <chrono>
#include <unordered_map>

class TEpollEventDispatcher : public QAbstractEventDispatcher {
public:
    explicit TEpollEventDispatcher(QObject* parent = nullptr);
    ~TEpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    // From any thread.
    void wakeUp() override;
    void interrupt() override;

private:
    using TClock = std::chrono::steady_clock;

    struct TWatch {
        QSocketNotifier* Read = nullptr;
        QSocketNotifier* Write = nullptr;
        QSocketNotifier* Exception = nullptr;
        bool Added = false; // known to epoll
    };
    struct TTimer {
        qint64 Interval = 0; // milliseconds
        Qt::TimerType Type = Qt::CoarseTimer;
        QObject* Object = nullptr;
        TClock::time_point Due;
        bool Firing = false; // its event is being handled: a nested loop does not fire it again
    };

    QSocketNotifier*& Slot(TWatch& watch, int type);
    void Watch(int fd);
    int ActivateSockets(const void* events, int count);
    int ActivateTimers();
    int WaitMilliseconds() const;

    int m_epoll = -1;
    int m_wake = -1; // an eventfd that wakeUp writes
    std::atomic<bool> m_interrupted{false};
    // The rest belongs to the dispatcher's thread.
    std::unordered_map<int, TWatch> m_watches; // by descriptor
    std::unordered_map<int, TTimer> m_timers;  // by timer id
};
