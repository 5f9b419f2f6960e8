#include "UserResponse.h"

#include "SessionDiagnostics.h"
#include "WireFrame.h"

TReceiveResponseThread::TReceiveResponseThread(std::shared_ptr<TMwCustomWinSocket> socket, TTransferKey transferKey,
                                               TDeliver deliver, std::shared_ptr<TAbortSignal> stop)
    : m_socket(std::move(socket)), m_transferKey(std::move(transferKey)), m_deliver(std::move(deliver)),
      m_stop(std::move(stop)), m_thread([this] { Run(); }) {}

TReceiveResponseThread::~TReceiveResponseThread() {
    m_thread.join();
}

void TReceiveResponseThread::Run() {
    TFrameAssembler frames(kSessionFrameLimits);
    for (;;) {
        switch (m_socket->WaitReadable(m_stop->Descriptor())) {
        case TMwCustomWinSocket::TReadiness::Woken:
            return;
        case TMwCustomWinSocket::TReadiness::Closed:
            m_stop->Wait(); // the session has ended; the teardown stops this thread
            return;
        case TMwCustomWinSocket::TReadiness::Readable:
            break;
        }
        int waiting = 0;
        try {
            waiting = m_socket->ReceiveLength();
        } catch (...) {
        }
        // Readable with nothing waiting: the peer has closed, which the receive finds out.
        waiting = std::clamp(waiting, 1, TFrameAssembler::kLargestRead);
        int got;
        try {
            got = m_socket->ReceiveBuf(frames.Reserve(waiting), waiting);
        } catch (...) {
            got = -1;
        }
        frames.Commit(std::max(got, 0));
        for (TFrameAssembler::TStep step = frames.Next(); step.Kind != TFrameAssembler::TStep::NeedMore;
             step = frames.Next()) {
            if (step.Kind == TFrameAssembler::TStep::Frame) {
                Deliver(step.Image);
                continue;
            }
            CountRefusedFrame(step.Reason);
            qCInfo(lcSession, "message port: %s, %lld bytes dropped", FrameRefusalText(step.Reason),
                   qlonglong(step.Dropped));
        }
    }
}

void TReceiveResponseThread::Deliver(const QByteArray& image) {
    try {
        auto parcel = std::make_unique<TMwParcel>();
        if (parcel->LoadFromBytes(image) && parcel->FieldCount() > 0) {
            parcel->SetCipherKey(m_transferKey());
            m_deliver(std::move(parcel));
            return;
        }
    } catch (...) {
    }
    Count(TSessionCounter::FrameNotAParcel);
    qCInfo(lcSession, "message port: a frame of %lld bytes is not a parcel", qlonglong(image.size()));
}
