/*
 * Lends connected sockets from one list of records, matched by host and port, and connects a new
 * one when none fits. Acquire marks a record in use; the borrower ends the loan with Release,
 * which keeps the connection, or Discard, which closes it. A background thread closes connections
 * that sit idle too long. One mutex guards the list and the flags that steer that thread, and it
 * is not held while a connection is being made.
 */
#include "SocketPool.h"

#include "TcpSocket.h"

#include <cerrno>

// The sweeper thread starts while members are still being initialised. The mutex, list, condition
// and flags are declared before m_sweeper and so exist already; whatever SweepLoop uses must stay
// above it.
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
    // Joined without the mutex, which the sweeper must take again to leave its wait and see
    // m_stopping.
    m_sweeper.join();
    TLock lock(m_mutex);
    for (const TSocketRecord& entry : m_entries)
        if (entry.Socket >= 0)
            Tcp::Close(entry.Socket, true);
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
            // A record, open or not, rests for more than 2000 ms after its last use. Released 1500
            // ms ago, it is passed over and another is taken or added; at 2001 ms it can be lent
            // again.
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
    // Fetched again by index, since another thread's push_back may have moved the vector's storage
    // during the connect.
    TSocketRecord& entry = m_entries[index];
    entry.LastUsed = SteadyClock::Now();
    entry.Socket = socket;
    entry.Open = socket >= 0;
    if (socket < 0)
        entry.InUse = false;
    return socket;
}

int TSocketPool::Connect(const QByteArray& host, int port, int timeoutSec) {
    uint32_t address = 0;
    if (!Tcp::ParseDotted(host, address))
        return -1;
    int error;
    const Tcp::THandle socket = Tcp::Create(error);
    if (socket == Tcp::kNoHandle)
        return -1;
    Tcp::SetResetOnClose(socket);
    Tcp::SetNoDelay(socket);
    Tcp::SetTimeouts(socket, timeoutSec);
    Tcp::SetNonBlocking(socket, true); // the connect waits a bounded while, whatever the system's own bound
    error = Tcp::Connect(socket, address, Tcp::NetworkPort(port));
    if (error == EINPROGRESS) {
        const Tcp::TWaitResult wait = Tcp::Wait(socket, Tcp::TDirection::Write, {}, kConnectWaitMs);
        // Writable only means that the attempt has ended; the pending error tells whether it
        // succeeded (0) or why it failed.
        error = wait == Tcp::TWaitResult::Ready ? Tcp::PendingError(socket) : ETIMEDOUT;
    }
    if (error != 0) {
        Tcp::Close(socket, true);
        return -1;
    }
    Tcp::SetNonBlocking(socket, false);
    return socket;
}

void TSocketPool::Release(int socket) {
    TLock lock(m_mutex);
    for (TSocketRecord& entry : m_entries) {
        // Expects a socket that Acquire lent, not -1: a record still connecting is in use with
        // Socket at -1 and would match.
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
            Tcp::Close(entry.Socket, true);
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
            Tcp::Close(entry.Socket, true);
        return true;
    });
}

void TSocketPool::Sweep() {
    ++m_sweeps;
    for (TSocketRecord& entry : m_entries) {
        // Checked only at sweeps, so a socket can outlive the limit by about one interval: idle
        // for 27 s at one sweep, it is closed at the next, at 32 s.
        if (entry.Open && !entry.InUse && SteadyClock::RoundedSecondsSince(entry.LastUsed) >= kIdleLimitSeconds) {
            Tcp::Close(entry.Socket, true);
            entry.Socket = -1;
            entry.Open = false;
        }
    }
    // Only free, closed records at the end are dropped, so the sweep does not shift the index that
    // a connecting Acquire holds. Of closed, lent, closed, only the last goes.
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
        // Acquire also wakes this thread when nothing is due. Going back to sleep leaves due
        // unchanged, so frequent wakes cannot postpone the sweep.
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
