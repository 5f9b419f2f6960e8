/*
 * Runs an epoll loop on one thread and hands what it sees to callbacks, which it finds by token in
 * a map. Watch stores a callback and adds its descriptor, Run copies the callback out and calls
 * it, and a further report needs a Rearm first. Forget takes the descriptor out of epoll and then
 * drops the callback. Callers and the loop share the map under m_mutex.
 */
#include "SocketReactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Watch hands out tokens from 1 upwards, so 0 is free to mark the wake descriptor.
constexpr uint64_t kWakeToken = 0;
constexpr int kBatch = 32;

uint32_t EpollEvents(uint32_t events) {
    uint32_t epoll = EPOLLONESHOT;
    if (events & TSocketReactor::kReadable)
        epoll |= EPOLLIN;
    if (events & TSocketReactor::kWritable)
        epoll |= EPOLLOUT;
    if (events & TSocketReactor::kPeerClosed)
        epoll |= EPOLLRDHUP;
    return epoll;
}

uint32_t ReactorEvents(uint32_t epoll) {
    uint32_t events = 0;
    if (epoll & EPOLLIN)
        events |= TSocketReactor::kReadable;
    if (epoll & EPOLLOUT)
        events |= TSocketReactor::kWritable;
    // epoll reports EPOLLHUP and EPOLLERR even when they were not asked for, so a callback may get
    // kPeerClosed without having named it.
    if (epoll & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        events |= TSocketReactor::kPeerClosed;
    return events;
}

} // namespace

TSocketReactor& TSocketReactor::Instance() {
    static TSocketReactor reactor;
    return reactor;
}

TSocketReactor::TSocketReactor() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeToken;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
    m_thread = std::thread([this] { Run(); });
}

TSocketReactor::~TSocketReactor() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
    ::close(m_epoll);
}

uint64_t TSocketReactor::Watch(int descriptor, uint32_t events, TReady ready) {
    uint64_t token;
    {
        // The callback is stored before the descriptor goes into epoll, since the reactor thread
        // may see an event before Watch returns.
        TLock lock(m_mutex);
        token = m_nextToken++;
        m_watched.emplace(token, std::move(ready));
    }
    epoll_event event{};
    event.events = EpollEvents(events);
    event.data.u64 = token;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event);
    return token;
}

void TSocketReactor::Rearm(uint64_t token, int descriptor, uint32_t events) {
    epoll_event event{};
    event.events = EpollEvents(events);
    event.data.u64 = token;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, descriptor, &event);
}

void TSocketReactor::Forget(uint64_t token, int descriptor) {
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    TLock lock(m_mutex);
    m_watched.erase(token);
}

void TSocketReactor::Run() {
    epoll_event events[kBatch];
    for (;;) {
        const int count = epoll_wait(m_epoll, events, kBatch, -1);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeToken)
                return;
            TReady ready;
            {
                TLock lock(m_mutex);
                const auto watched = m_watched.find(events[i].data.u64);
                if (watched == m_watched.end())
                    continue; // forgotten meanwhile
                // Copied so that the call runs without the mutex, and the callback may itself use
                // Watch or Forget.
                ready = watched->second;
            }
            ready(ReactorEvents(events[i].events));
        }
    }
}
