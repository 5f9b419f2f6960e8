/*
 * Runs Qt's event loop on one epoll instance that holds the watched sockets and an eventfd for
 * wake-ups. Each pass of processEvents delivers posted events, waits until a socket, a wake-up or
 * the nearest timer ends the wait, then activates sockets before timers. Socket notifiers are
 * grouped by descriptor, since epoll takes one registration per descriptor, and timers live in a
 * map that is scanned for the next due time. Handlers may change both maps while they run, so
 * entries are looked up again around each event sent.
 */
#include "EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Caps one wait, not the number of sockets: registrations are level-triggered, so descriptors
// beyond the first 256 ready ones are still reported by a later wait.
constexpr int kEventsPerWait = 256;

} // namespace

TEpollEventDispatcher::TEpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent), m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_epoll < 0 || m_wake < 0)
        qFatal("the event loop cannot be made: %s", strerror(errno));
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
}

TEpollEventDispatcher::~TEpollEventDispatcher() {
    close(m_wake);
    close(m_epoll);
}

// ---- sockets ----

QSocketNotifier*& TEpollEventDispatcher::Slot(TWatch& watch, int type) {
    switch (type) {
    case QSocketNotifier::Read:
        return watch.Read;
    case QSocketNotifier::Write:
        return watch.Write;
    default:
        return watch.Exception;
    }
}

void TEpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    // The first notifier for a descriptor creates its entry here; later ones of another type join
    // it, and Watch then registers the combined mask.
    Slot(m_watches[fd], notifier->type()) = notifier;
    Watch(fd);
}

void TEpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const auto watch = m_watches.find(int(notifier->socket()));
    if (watch == m_watches.end())
        return;
    QSocketNotifier*& slot = Slot(watch->second, notifier->type());
    // Another notifier may have taken the slot since; clearing it unconditionally would silence
    // that one.
    if (slot == notifier)
        slot = nullptr;
    Watch(watch->first);
}

// Tells epoll what the descriptor's notifiers wait for; forgets it once none does.
void TEpollEventDispatcher::Watch(int fd) {
    const auto watch = m_watches.find(fd);
    if (watch == m_watches.end())
        return;
    TWatch& w = watch->second;
    epoll_event event{};
    event.data.fd = fd;
    event.events = (w.Read ? EPOLLIN : 0u) | (w.Write ? EPOLLOUT : 0u) | (w.Exception ? EPOLLPRI : 0u);
    if (event.events == 0) {
        // The descriptor may be closed already, which took it out of epoll with it.
        if (w.Added)
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_watches.erase(watch);
        return;
    }
    // A descriptor marked as added can be gone from epoll, because closing it removes it there but
    // not from m_watches. MODIFY then fails with ENOENT and a plain add takes its place.
    if (epoll_ctl(m_epoll, w.Added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0 && errno == ENOENT)
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event); // closed and opened again under the same number
    w.Added = true;
}

int TEpollEventDispatcher::ActivateSockets(const void* events, int count) {
    int activated = 0;
    const auto* ready = static_cast<const epoll_event*>(events);
    for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == m_wake)
            continue;
        const uint32_t what = ready[i].events;
        // Each notifier is looked up again: the one before may have removed or replaced it.
        for (const auto& [type, mask] : {std::pair{QSocketNotifier::Read, uint32_t(EPOLLIN | EPOLLHUP | EPOLLERR)},
                                         std::pair{QSocketNotifier::Write, uint32_t(EPOLLOUT | EPOLLERR)},
                                         std::pair{QSocketNotifier::Exception, uint32_t(EPOLLPRI)}}) {
            const auto watch = m_watches.find(fd);
            if (watch == m_watches.end())
                break;
            QSocketNotifier* notifier = Slot(watch->second, type);
            // epoll reports hang-ups and errors unasked, so the masks route them to the reader,
            // and errors to the writer too; a descriptor with just an exception notifier gets
            // neither.
            if (!notifier || !(what & mask))
                continue;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
            ++activated;
        }
    }
    return activated;
}

// ---- timers ----

void TEpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
    // Registering an id again overwrites its entry and starts a full interval from now.
    m_timers[timerId] = {interval, timerType, object, TClock::now() + std::chrono::milliseconds(interval), false};
}

bool TEpollEventDispatcher::unregisterTimer(int timerId) {
    return m_timers.erase(timerId) > 0;
}

bool TEpollEventDispatcher::unregisterTimers(QObject* object) {
    return std::erase_if(m_timers, [object](const auto& timer) { return timer.second.Object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo> TEpollEventDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> timers;
    for (const auto& [id, timer] : m_timers)
        if (timer.Object == object)
            timers.append(TimerInfo(id, int(timer.Interval), timer.Type));
    return timers;
}

int TEpollEventDispatcher::remainingTime(int timerId) {
    const auto timer = m_timers.find(timerId);
    if (timer == m_timers.end())
        return -1;
    // Rounded up, so 0.3 ms left reads as 1 and not as already due; an overdue timer gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer->second.Due - TClock::now()).count();
    return int(std::max<qint64>(0, left));
}

// Until the next timer is due: -1 without one, 0 when one is due already.
int TEpollEventDispatcher::WaitMilliseconds() const {
    std::optional<TClock::time_point> next;
    // A timer whose handler is still running is left out: a nested loop would not fire it, and its
    // past due time would make that loop spin without sleeping.
    for (const auto& [id, timer] : m_timers)
        if (!timer.Firing && (!next || timer.Due < *next))
            next = timer.Due;
    if (!next)
        return -1;
    // Rounding down would turn the last fraction of a millisecond into zero-length waits repeated
    // until the timer is due. The clamp keeps a long wait within epoll_wait's int and an overdue
    // one from becoming -1, which means forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - TClock::now()).count();
    return int(std::clamp<qint64>(left, 0, std::numeric_limits<int>::max()));
}

int TEpollEventDispatcher::ActivateTimers() {
    const TClock::time_point now = TClock::now();
    // Ids are collected first because handlers may add or erase timers, which would invalidate an
    // iterator over the map.
    std::vector<int> due;
    for (const auto& [id, timer] : m_timers)
        if (!timer.Firing && timer.Due <= now)
            due.push_back(id);
    int activated = 0;
    for (const int id : due) {
        // A timer's handler may stop or start others, or this one.
        auto timer = m_timers.find(id);
        if (timer == m_timers.end() || timer->second.Firing)
            continue;
        TTimer& t = timer->second;
        // Counting from the old due time keeps the rhythm without drift: at interval 100, due 1000
        // and now 1030, the next is 1100. If now is 1250, 1100 has passed too, so the missed ticks
        // are dropped and the next is 1350.
        t.Due += std::chrono::milliseconds(t.Interval);
        if (t.Due < now)
            t.Due = now + std::chrono::milliseconds(t.Interval);
        t.Firing = true;
        // Taken out beforehand, as the handler may unregister the timer and destroy the entry that
        // t refers to.
        QObject* object = t.Object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++activated;
        timer = m_timers.find(id);
        if (timer != m_timers.end())
            timer->second.Firing = false;
    }
    return activated;
}

// ---- the loop ----

void TEpollEventDispatcher::wakeUp() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
}

void TEpollEventDispatcher::interrupt() {
    m_interrupted = true;
    wakeUp();
}

bool TEpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    m_interrupted = false;
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();
    const bool wait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted;
    if (wait)
        Q_EMIT aboutToBlock();
    if (m_interrupted)
        return false;
    // Posting an event wakes the loop (wakeUp), so a wait never sleeps over one.
    epoll_event ready[kEventsPerWait];
    // Without waiting, the timeout of 0 still collects sockets that are ready now.
    int count = epoll_wait(m_epoll, ready, kEventsPerWait, wait ? WaitMilliseconds() : 0);
    if (count < 0)
        count = 0; // a signal: the loop comes round again
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.fd == m_wake) {
            // Reading resets the eventfd's counter to zero, so many wake-ups collapse into one;
            // left unread, it would stay readable and end each later wait at once.
            uint64_t wakes;
            [[maybe_unused]] const ssize_t read = ::read(m_wake, &wakes, sizeof wakes);
        }
    }
    int activated = 0;
    if (!(flags & QEventLoop::ExcludeSocketNotifiers))
        activated += ActivateSockets(ready, count);
    if (!(flags & QEventLoop::X11ExcludeTimers))
        activated += ActivateTimers();
    return activated > 0;
}
