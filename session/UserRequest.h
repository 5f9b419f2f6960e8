// The send thread of a session: takes requests from the request ring while
// the session counts as connected, and writes their wire frames, built in
// place, onto the session's stream in pieces of up to 32768 bytes. A request
// made for another session, or that cannot be sent whole, is dropped (and
// counted); nothing is retried.
#pragma once

#include "AbortSignal.h"
#include "MwSocket.h"
#include "ParcelRing.h"

#include <atomic>
#include <memory>
#include <thread>

class TSendRequestThread {
public:
    static constexpr int kPieceBytes = 32768;

    // sending says whether the session counts as connected; whoever changes it notifies the ring.
    TSendRequestThread(TSessionRing& requests, uint64_t session, const std::atomic<bool>& sending,
                       TMwCustomWinSocket::TOwnedStream stream, std::shared_ptr<TAbortSignal> stop);
    ~TSendRequestThread(); // the stop signal has been raised: the thread ends, and is waited for

private:
    void Run();
    bool Send(TMwParcel& parcel);

    TSessionRing& m_requests;
    const uint64_t m_session;
    const std::atomic<bool>& m_sending;
    const TMwCustomWinSocket::TOwnedStream m_stream;
    const std::shared_ptr<TAbortSignal> m_stop;
    std::thread m_thread;
};
