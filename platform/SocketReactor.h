// One thread per process that waits (epoll) on the sockets which report to
// their owners, and tells each socket what it saw. A socket is watched one
// shot at a time: after each report it says what it wants to hear of next.
// The thread sleeps while nothing happens.
#pragma once

#include "Mutex.h"

#include <cstdint>
#include <functional>
#include <thread>
#include <unordered_map>

class TSocketReactor {
public:
    // What a socket may be watched for, and what is reported of it.
    enum TEvents : uint32_t { kReadable = 1, kWritable = 2, kPeerClosed = 4 };
    // Called on the reactor thread with the events seen; a failure on the socket counts as its close.
    using TReady = std::function<void(uint32_t events)>;

    static TSocketReactor& Instance();
    ~TSocketReactor();

    // Watches descriptor for events (TEvents); returns the token to name it by. A call of ready
    // that comes after Forget is harmless by design: sockets check what it is about.
    uint64_t Watch(int descriptor, uint32_t events, TReady ready);
    void Rearm(uint64_t token, int descriptor, uint32_t events);
    void Forget(uint64_t token, int descriptor);

private:
    TSocketReactor();
    void Run();

    int m_epoll = -1;
    int m_wake = -1; // eventfd: ends the thread
    TMutex m_mutex;
    uint64_t m_nextToken GUARDED_BY(m_mutex) = 1;
    std::unordered_map<uint64_t, TReady> m_watched GUARDED_BY(m_mutex);
    std::thread m_thread;
};
