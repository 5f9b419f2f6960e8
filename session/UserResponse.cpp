/*
 * Reads a session's stream on a thread of its own, started by the constructor and joined by the
 * destructor. Each round waits for bytes or the stop signal, reads what has arrived into the frame
 * assembler and takes out the finished frames before it waits again. Delivery runs on this same
 * thread, so a slow receiver holds up the reading. A failed or closed stream does not end the loop
 * by itself: the next wait reports it, and the thread then stays until the stop signal.
 */
#include "UserResponse.h"

#include "SessionDiagnostics.h"
#include "WireFrame.h"

TReceiveResponseThread::TReceiveResponseThread(TMwCustomWinSocket::TOwnedStream stream, TTransferKey transferKey,
                                               TDeliver deliver, std::shared_ptr<TAbortSignal> stop)
    : m_stream(std::move(stream)), m_transferKey(std::move(transferKey)), m_deliver(std::move(deliver)),
      m_stop(std::move(stop)), m_thread([this] { Run(); }) {}

TReceiveResponseThread::~TReceiveResponseThread() {
    m_thread.join();
}

void TReceiveResponseThread::Run() {
    TFrameAssembler frames(kSessionFrameLimits);
    for (;;) {
        switch (m_stream.Stream->WaitReadable(m_stop->Descriptor())) {
        case TSocketStream::TReadiness::Woken:
            return;
        case TSocketStream::TReadiness::Closed:
            m_stop->Wait(); // the session has ended; the teardown stops this thread
            return;
        case TSocketStream::TReadiness::Readable:
            break;
        }
        // Readable with nothing waiting: the peer has closed, which the receive finds out.
        const int waiting = std::clamp(m_stream.Stream->Waiting(), 1, TFrameAssembler::kLargestRead);
        int error = 0;
        const int got = m_stream.Stream->Receive(frames.Reserve(waiting), waiting, error);
        // Each Reserve gets its Commit, also after a failure: a negative result gives back the
        // room with 0 bytes in it.
        frames.Commit(std::max(got, 0));
        if (got == TSocketStream::kClosed)
            continue; // closed here: the wait finds it so
        if (got == 0 || error != 0) {
            try {
                m_stream.Ended(eeReceive, error); // the socket closes and tells its owner
            } catch (...) {
            }
            continue; // the wait finds the stream closed
        }
        // One read can bring several frames or only part of one; an unfinished rest stays in the
        // assembler for the next round.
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

// Catches everything, since an exception leaving the thread's function would end the program.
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
