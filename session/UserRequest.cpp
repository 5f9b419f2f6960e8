// The send thread of the session: takes requests from the request ring and
// writes their wire frames, built in place, onto the session socket.
#include "UserConnection.h"

namespace {

constexpr int kPieceBytes = 32768;
constexpr int kIdleWaitMs = 30;

} // namespace

void TUserConnection::SendLoop() {
    while (!m_threadsTerminated) {
        std::unique_ptr<TMwParcel> parcel;
        if (m_connected)
            parcel = TakenParcel(m_requests.TakeWaiting(kIdleWaitMs)); // wakes at once when a request arrives
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
        if (!parcel)
            continue;
        try {
            SendParcel(*parcel);
        } catch (...) {
            // a request that could not be sent is dropped; nothing is retried
        }
    }
}

bool TUserConnection::SendParcel(TMwParcel& parcel) {
    TMwCustomWinSocket* socket = m_socket ? m_socket->Socket() : nullptr;
    if (!socket || !socket->Connected())
        return false;
    const char* wire = parcel.FrameInPlace();
    const int length = parcel.WireLength();
    int sent = 0;
    while (wire && !m_threadsTerminated && sent < length && m_connected) {
        if (!socket->Connected())
            return false;
        int result;
        try {
            result = socket->SendBuf(wire + sent, std::min(kPieceBytes, length - sent));
        } catch (...) {
            result = -2;
        }
        if (result == -2)
            return false;
        if (result > 0)
            sent += result;
        else
            socket->WaitWritable(1); // would block: the same piece goes again once there is room
        if (result > 0 && sent < length)
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // pacing between pieces
    }
    return sent == length;
}
