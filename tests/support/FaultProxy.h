// A TCP relay on loopback that misbehaves on request: one listening port
// forwarding every connection to one target port, with faults that may be
// switched while connections run (latency with jitter, a bandwidth cap, tiny
// pieces, a reset after so many bytes, a half-close, a black hole). One thread
// moves the bytes; it waits in poll() for sockets, for the next delivery due
// or for a change of the faults.
#pragma once

#include "Mutex.h"

#include <QByteArray>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

class FaultProxy {
public:
    enum TDirection { kClientToServer = 0, kServerToClient = 1 };

    explicit FaultProxy(int targetPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int Port() const { return m_port; }
    int Accepted() const { return m_accepted; }

    // Each byte read is delivered latencyMs later, give or take up to jitterMs (order is kept).
    void SetLatency(TDirection direction, int latencyMs, int jitterMs = 0);
    // At most this many bytes a second (0: no cap).
    void SetBandwidth(TDirection direction, int bytesPerSecond);
    // Delivers what it reads in pieces of this many bytes, each a send of its own at least 1 ms after
    // the one before (0: as read).
    void SetPieceBytes(TDirection direction, int bytes);
    // Forwards this many more bytes that way, over all connections together, then resets (RST) the
    // connection that would carry the next one; until cleared, so is every later one (-1: never).
    void ResetAfter(TDirection direction, int64_t bytes);
    // Shuts that way on every connection, now and later: what is queued is delivered, then the
    // receiving side reads the end of the stream, while the other way goes on.
    void HalfClose(TDirection direction);
    // Accepts and keeps connections but forwards nothing either way and closes nothing; what was held
    // back goes on when the hole is switched off.
    void SetBlackHole(bool on);
    // Resets (RST) every connection open now, at both ends, as a peer that restarts does; returns once done.
    void CutAll();
    // Back to a plain relay (a half-closed way of a connection stays shut).
    void ClearFaults();
    // Called on the proxy's thread with the number of each accepted connection (from 1) before any
    // of its bytes is forwarded: a test may switch faults for that connection there.
    void SetOnAccept(std::function<void(int connection)> onAccept);

    // For tests of the proxy itself: sends made and bytes delivered that way.
    int64_t Sends(TDirection direction) const { return m_sends[direction]; }
    int64_t Forwarded(TDirection direction) const { return m_forwarded[direction]; }
    // Bytes read and not yet delivered that way; what a link held when it was reset stays counted.
    int64_t Held(TDirection direction) const {
        const int64_t forwarded = m_forwarded[direction]; // first: a byte is received before it is forwarded
        return m_received[direction] - forwarded;
    }

private:
    struct TWayFaults {
        int LatencyMs = 0, JitterMs = 0, BytesPerSecond = 0, PieceBytes = 0;
        int64_t ResetBudget = -1;
        bool HalfClosed = false;
    };
    struct TFaults {
        TWayFaults Way[2];
        bool BlackHole = false;
        int Cuts = 0; // CutAll calls so far
    };
    struct TLink;

    void Run();
    void Wake();
    void Change(const std::function<void(TFaults&)>& change);

    const int m_targetPort;
    int m_listener = -1;
    int m_wake = -1; // an eventfd: faults changed, or the proxy stops
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_cutsDone{0};
    std::atomic<int64_t> m_sends[2] = {0, 0};
    std::atomic<int64_t> m_forwarded[2] = {0, 0};
    std::atomic<int64_t> m_received[2] = {0, 0};
    mutable TMutex m_mutex;
    TFaults m_faults GUARDED_BY(m_mutex);
    std::function<void(int)> m_onAccept GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
};

// The two ways, as the tests name them.
inline constexpr auto kToServer = FaultProxy::kClientToServer;
inline constexpr auto kToClient = FaultProxy::kServerToClient;
