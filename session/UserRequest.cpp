#include "UserRequest.h"

#include "SessionDiagnostics.h"

TSendRequestThread::TSendRequestThread(TSessionRing& requests, uint64_t session, const std::atomic<bool>& sending,
                                       TMwCustomWinSocket::TOwnedStream stream, std::shared_ptr<TAbortSignal> stop)
    : m_requests(requests), m_session(session), m_sending(sending), m_stream(std::move(stream)),
      m_stop(std::move(stop)), m_thread([this] { Run(); }) {}

TSendRequestThread::~TSendRequestThread() {
    m_requests.Notify(); // a taker waiting for a request looks at the stop signal again
    m_thread.join();
}

void TSendRequestThread::Run() {
    for (;;) {
        std::optional<TSessionParcel> request =
            m_requests.TakeWhen([this] { return m_stop->Raised(); }, [this] { return m_sending.load(); });
        if (!request)
            return; // stopped
        if (request->Session != m_session) {
            // Made for a session that has ended (or before this one opened): it must not go out on this one.
            Count(TSessionCounter::StaleRequest);
            qCInfo(lcSession, "a request made for another session is dropped");
            continue;
        }
        bool sent = false;
        try {
            sent = Send(*request->Parcel);
        } catch (...) {
        }
        if (!sent) {
            Count(TSessionCounter::RequestUnsent);
            qCInfo(lcSession, "a request could not be sent whole and is dropped");
        }
    }
}

bool TSendRequestThread::Send(TMwParcel& parcel) {
    const char* wire = parcel.FrameInPlace();
    const int length = parcel.WireLength();
    int sent = 0;
    while (wire && sent < length && m_sending && !m_stop->Raised()) {
        int error = 0;
        const int result = m_stream.Stream->Send(wire + sent, std::min(kPieceBytes, length - sent), error);
        if (result == TSocketStream::kClosed)
            return false; // closed here, which its closer reports
        if (result < 0 && error != 0) {
            m_stream.Ended(eeSend, error); // within the caller's catch
            return false;
        }
        if (result < 0) {
            m_stream.Stream->WaitWritable(m_stop->Descriptor(), -1); // the same piece goes again once there is room
            continue;
        }
        sent += result;
        if (sent < length)
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // pacing between pieces
    }
    return wire && sent == length;
}
