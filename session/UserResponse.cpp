// The receive thread of the session: cuts wire frames from the session
// socket, loads them into parcels and puts them into the response ring.
#include "UserConnection.h"

#include "WireFrame.h"

namespace {

constexpr int kIdleWaitMs = 30;
constexpr int kFrameWaitMs = 1;

} // namespace

void TUserConnection::ReceiveLoop() {
    QByteArray buffer; // the frame being read, starting with what the previous frame left over
    while (!m_threadsTerminated) {
        TMwCustomWinSocket* socket = m_socket->Socket();
        TLengthLine line = ParseLengthLine(buffer, kSessionFrameLimits);
        const bool frameBuffered =
            line.State == TLengthLine::Complete && buffer.size() >= line.HeaderBytes + line.Length;
        if (!frameBuffered && buffer.isEmpty()) {
            int waiting;
            try {
                waiting = (m_connected && socket->Connected()) ? socket->WaitForData(kIdleWaitMs) : 0;
            } catch (...) {
                waiting = 0;
            }
            if (waiting <= 0) {
                if (!m_connected)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
                continue;
            }
        }
        // Read one frame.
        bool ok = false;
        QByteArray carryOver;
        line = TLengthLine();
        for (;;) {
            if (m_threadsTerminated || !m_connected)
                break;
            if (line.State != TLengthLine::Complete) {
                line = ParseLengthLine(buffer, kSessionFrameLimits);
                if (line.State == TLengthLine::Invalid)
                    break;
                if (line.State == TLengthLine::Complete)
                    buffer.remove(0, line.HeaderBytes);
            }
            if (line.State == TLengthLine::Complete && buffer.size() >= line.Length) {
                carryOver = buffer.mid(qsizetype(line.Length));
                buffer.truncate(qsizetype(line.Length));
                ok = true;
                break;
            }
            int waiting;
            try {
                waiting = socket->WaitForData(kFrameWaitMs);
            } catch (...) {
                break;
            }
            if (waiting == -2 || (waiting <= 0 && !socket->Connected()))
                break;
            if (waiting <= 0)
                continue;
            const qsizetype old = buffer.size();
            buffer.resize(old + waiting);
            if (socket->ReceiveBuf(buffer.data() + old, waiting) != waiting)
                break;
        }
        if (ok) {
            try {
                auto parcel = std::make_unique<TMwParcel>();
                if (parcel->LoadFromBytes(buffer) && parcel->FieldCount() > 0) {
                    parcel->SetCipherKey(TransferKey());
                    EnqueueResponse(std::move(parcel)); // a full ring frees it
                }
            } catch (...) {
            }
        }
        // After a failure everything buffered is dropped, the carry-over too.
        buffer = ok ? carryOver : QByteArray();
    }
}
