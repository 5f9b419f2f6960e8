// The process-wide pool of task sockets: connections to task and addressing
// ports kept open per host and port, lent for one exchange at a time and
// closed after 30 idle seconds.
#pragma once

#include <QByteArray>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct TSocketRecord {
    bool InUse = false;
    bool Open = false;
    QByteArray Host;
    int Port = 0;
    int Socket = -1;
    std::chrono::steady_clock::time_point LastUsed;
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

    // Entries and open sockets, for tests and the tool.
    int EntryCount() const;
    int OpenCount() const;

private:
    void SweepLoop();
    void Sweep();
    static int Connect(const QByteArray& host, int port, int timeoutSec);

    mutable std::mutex m_mutex;
    std::vector<TSocketRecord> m_entries;
    std::condition_variable m_sweepWake;
    bool m_stopping = false;
    std::thread m_sweeper;
};

// The pool of this process.
TSocketPool& TaskSocketPool();
