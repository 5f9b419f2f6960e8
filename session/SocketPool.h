// The process-wide pool of task sockets: connections to task and addressing
// ports kept open per host and port, lent for one exchange at a time and
// closed after 30 idle seconds.
#pragma once

#include "Mutex.h"
#include "SteadyClock.h"

#include <QByteArray>
#include <thread>
#include <vector>

struct TSocketRecord {
    bool InUse = false;
    bool Open = false;
    QByteArray Host;
    int Port = 0;
    int Socket = -1;
    SteadyClock::TimePoint LastUsed;
};

class TSocketPool {
public:
    static constexpr int kIdleLimitSeconds = 30;
    static constexpr int kSweepIntervalMs = 5000;
    static constexpr int kReuseAfterMs = 2000;
    static constexpr int kConnectWaitMs = 5000;

    TSocketPool();
    ~TSocketPool(); // closes every open socket

    // A connected socket to host (dotted IPv4) and port, or -1.
    int Acquire(const QByteArray& host, int port, int timeoutSec);
    // Gives a socket back for reuse.
    void Release(int socket);
    // Closes a socket whose exchange failed.
    void Discard(int socket);
    // Closes every socket that is not lent out and forgets it: a test starts with an empty pool.
    void CloseIdle();

    // Entries and open sockets, for tests and the tool.
    int EntryCount() const;
    int OpenCount() const;
    // Sweeps run so far: a test that moved the clock waits for the next one instead of for a while.
    uint64_t Sweeps() const;

private:
    void SweepLoop();
    void Sweep() REQUIRES(m_mutex);
    static int Connect(const QByteArray& host, int port, int timeoutSec);

    mutable TMutex m_mutex;
    std::vector<TSocketRecord> m_entries GUARDED_BY(m_mutex);
    TCondition m_sweepWake;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    bool m_clockMoved GUARDED_BY(m_mutex) = false;
    uint64_t m_sweeps GUARDED_BY(m_mutex) = 0;
    std::thread m_sweeper;
    TClockWatch m_clockWatch; // a moved clock may have made idle sockets due
};

// The pool of this process.
TSocketPool& TaskSocketPool();
