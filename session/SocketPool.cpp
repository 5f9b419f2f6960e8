#include "SocketPool.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TSocketPool::TSocketPool()
    : m_sweeper([this] { SweepLoop(); }), m_clockWatch([this] {
          {
              TLock lock(m_mutex);
              m_clockMoved = true;
          }
          m_sweepWake.NotifyAll();
      }) {}

TSocketPool::~TSocketPool() {
    {
        TLock lock(m_mutex);
        m_stopping = true;
    }
    m_sweepWake.NotifyAll();
    m_sweeper.join();
    TLock lock(m_mutex);
    for (const TSocketRecord& entry : m_entries)
        if (entry.Socket >= 0)
            ::close(entry.Socket);
}

TSocketPool& TaskSocketPool() {
    static TSocketPool pool;
    return pool;
}

int TSocketPool::Acquire(const QByteArray& host, int port, int timeoutSec) {
    size_t index;
    {
        TLock lock(m_mutex);
        index = m_entries.size();
        for (size_t i = 0; i < m_entries.size(); ++i) {
            const TSocketRecord& entry = m_entries[i];
            if (!entry.InUse && entry.Host == host && entry.Port == port &&
                SteadyClock::MillisecondsSince(entry.LastUsed) > kReuseAfterMs) {
                index = i;
                break;
            }
        }
        if (index == m_entries.size())
            m_entries.push_back({false, false, host, port, -1, SteadyClock::Now()});
        TSocketRecord& entry = m_entries[index];
        entry.InUse = true;
        entry.LastUsed = SteadyClock::Now();
        if (entry.Open)
            return entry.Socket;
    }
    m_sweepWake.NotifyAll(); // the list is not empty: sweeping is due
    // Connecting happens outside the lock; the entry is ours while InUse.
    const int socket = Connect(host, port, timeoutSec);
    TLock lock(m_mutex);
    TSocketRecord& entry = m_entries[index];
    entry.LastUsed = SteadyClock::Now();
    entry.Socket = socket;
    entry.Open = socket >= 0;
    if (socket < 0)
        entry.InUse = false;
    return socket;
}

int TSocketPool::Connect(const QByteArray& host, int port, int timeoutSec) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    const linger reset{1, 0}; // closing resets the connection
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval timeout{timeoutSec, 0};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int flags = fcntl(socket, F_GETFL);
    fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    bool ok = inet_pton(AF_INET, host.constData(), &peer.sin_addr) == 1;
    if (ok && ::connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        pollfd fd{socket, POLLOUT, 0};
        int error = errno == EINPROGRESS ? 0 : errno;
        int ready = 0;
        while (error == 0 && (ready = ::poll(&fd, 1, kConnectWaitMs)) < 0 && errno == EINTR) {
        }
        if (error == 0 && ready == 1) {
            socklen_t length = sizeof error;
            getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
        } else if (error == 0) {
            error = ETIMEDOUT;
        }
        ok = error == 0;
    }
    if (!ok) {
        ::close(socket);
        return -1;
    }
    fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    return socket;
}

void TSocketPool::Release(int socket) {
    TLock lock(m_mutex);
    for (TSocketRecord& entry : m_entries) {
        if (entry.InUse && entry.Socket == socket) {
            entry.LastUsed = SteadyClock::Now();
            entry.InUse = false;
            return;
        }
    }
}

void TSocketPool::Discard(int socket) {
    TLock lock(m_mutex);
    for (TSocketRecord& entry : m_entries) {
        if (entry.InUse && entry.Socket == socket) {
            ::close(entry.Socket);
            entry.Socket = -1;
            entry.Open = false;
            entry.InUse = false;
            entry.LastUsed = SteadyClock::Now();
            return;
        }
    }
}

void TSocketPool::CloseIdle() {
    TLock lock(m_mutex);
    std::erase_if(m_entries, [](const TSocketRecord& entry) {
        if (entry.InUse)
            return false;
        if (entry.Open)
            ::close(entry.Socket);
        return true;
    });
}

void TSocketPool::Sweep() {
    ++m_sweeps;
    for (TSocketRecord& entry : m_entries) {
        if (entry.Open && !entry.InUse && SteadyClock::RoundedSecondsSince(entry.LastUsed) >= kIdleLimitSeconds) {
            ::close(entry.Socket);
            entry.Socket = -1;
            entry.Open = false;
        }
    }
    while (!m_entries.empty() && !m_entries.back().InUse && !m_entries.back().Open)
        m_entries.pop_back();
}

// The sweep runs every 5 seconds while the list holds entries, on a thread of
// the pool's own so that it needs no event loop in any program that uses it;
// with no entries the thread sleeps until one comes. A moved clock sweeps at once.
void TSocketPool::SweepLoop() {
    TLock lock(m_mutex);
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepIntervalMs);
    while (!m_stopping) {
        if (m_entries.empty()) {
            m_sweepWake.Wait(lock);
            due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepIntervalMs);
            continue;
        }
        if (!m_clockMoved && std::chrono::steady_clock::now() < due) {
            m_sweepWake.WaitUntil(lock, due);
            continue;
        }
        m_clockMoved = false;
        Sweep();
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepIntervalMs);
    }
}

uint64_t TSocketPool::Sweeps() const {
    TLock lock(m_mutex);
    return m_sweeps;
}

int TSocketPool::EntryCount() const {
    TLock lock(m_mutex);
    return int(m_entries.size());
}

int TSocketPool::OpenCount() const {
    TLock lock(m_mutex);
    int open = 0;
    for (const TSocketRecord& entry : m_entries)
        open += entry.Open ? 1 : 0;
    return open;
}
