// The receive thread of a session: waits on the session's stream, cuts wire
// frames from what arrives (at most 33554432 bytes each), loads them into
// parcels keyed with the transfer key and hands them on. What it cannot use it
// drops visibly: refused length lines, frames that are no parcels.
#pragma once

#include "AbortSignal.h"
#include "MwParcel.h"
#include "MwSocket.h"

#include <functional>
#include <memory>
#include <thread>

class TReceiveResponseThread {
public:
    using TTransferKey = std::function<QByteArray()>;
    using TDeliver = std::function<void(std::unique_ptr<TMwParcel> parcel)>;

    TReceiveResponseThread(TMwCustomWinSocket::TOwnedStream stream, TTransferKey transferKey, TDeliver deliver,
                           std::shared_ptr<TAbortSignal> stop);
    ~TReceiveResponseThread(); // the stop signal has been raised: the thread ends, and is waited for

private:
    void Run();
    void Deliver(const QByteArray& image);

    const TMwCustomWinSocket::TOwnedStream m_stream;
    const TTransferKey m_transferKey;
    const TDeliver m_deliver;
    const std::shared_ptr<TAbortSignal> m_stop;
    std::thread m_thread;
};
