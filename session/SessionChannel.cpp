/*
 * Keeps one socket, its stop signal and its two threads in a single record under m_mutex, with two
 * separately locked rings carrying parcels to and from the threads. Open installs a fresh socket
 * under a new serial, and StartThreads hands its stream to the threads once it has connected.
 * Teardown, Abandon and Shutdown swap the record out under the lock and pass it to End outside it,
 * since End waits for threads. StartThreads, Abandon and Teardown do nothing when given a serial
 * that is not the current one.
 */
#include "SessionChannel.h"

#include "SessionDiagnostics.h"

// The size function dereferences the parcel, so a response must not be null. With 40 MiB waiting,
// a 30 MiB parcel is refused although slots are free, as 70 exceeds the budget of 64.
TSessionChannel::TSessionChannel(THandlers handlers)
    : m_handlers(std::move(handlers)), m_responses(kResponseSlots, kResponseBytes, [](const TSessionParcel& response) {
          return ParcelBytes(*response.Parcel);
      }) {}

TSessionChannel::~TSessionChannel() {
    Shutdown();
}

void TSessionChannel::Shutdown() {
    TSession session;
    {
        TLock lock(m_mutex);
        session = std::move(m_session);
        m_session = TSession();
    }
    End(std::move(session));
}

void TSessionChannel::Abandon(uint64_t session) {
    TSession abandoned;
    {
        TLock lock(m_mutex);
        // A session with a sender has running threads and is left to Teardown.
        if (m_session.Serial != session || m_session.Sender)
            return;
        abandoned = std::exchange(m_session, TSession{session, nullptr, nullptr, nullptr, nullptr});
    }
    End(std::move(abandoned));
}

bool TSessionChannel::EnqueueRequest(std::unique_ptr<TMwParcel> parcel, uint64_t session) {
    if (m_requests.Put({std::move(parcel), session}))
        return true;
    Count(TSessionCounter::RequestRingFull);
    qCInfo(lcSession, "request ring full: a request is dropped");
    return false;
}

std::unique_ptr<TMwParcel> TSessionChannel::DequeueRequest() {
    std::optional<TSessionParcel> request = m_requests.Take();
    return request ? std::move(request->Parcel) : nullptr;
}

bool TSessionChannel::EnqueueResponse(std::unique_ptr<TMwParcel> parcel, uint64_t session) {
    if (!m_responses.Put({std::move(parcel), session})) {
        Count(TSessionCounter::ResponseRingFull);
        qCInfo(lcSession, "response ring full: a received parcel is dropped");
        return false;
    }
    // Called with no lock held and with the parcel already in the ring, so the handler can dequeue
    // it at once.
    if (m_handlers.ResponseQueued)
        m_handlers.ResponseQueued();
    return true;
}

std::optional<TSessionParcel> TSessionChannel::DequeueResponse() {
    return m_responses.Take();
}

uint64_t TSessionChannel::Open(const QByteArray& host, int port) {
    auto socket = std::make_shared<TMwClientSocket>();
    uint64_t serial;
    TSession previous;
    {
        TLock lock(m_mutex);
        // Incremented before use, so the first serial is 1 and 0 stays free to mean no session.
        serial = ++m_lastSerial;
        previous = std::exchange(m_session, TSession{serial, socket, nullptr, nullptr, nullptr});
    }
    End(std::move(previous)); // an attempt that never opened goes; an opened session was torn down before
    socket->SetClientType(ctNonBlocking);
    // The handlers carry the serial by value, so a late notification still names the socket it
    // came from, not the current one.
    socket->OnConnect = [this, serial](TMwClientSocket*, TMwCustomWinSocket*) { m_handlers.Opened(serial); };
    socket->OnDisconnect = [this, serial](TMwClientSocket*, TMwCustomWinSocket*) { m_handlers.Closed(serial, false); };
    socket->OnError = [this, serial](TMwClientSocket*, TMwCustomWinSocket*, TErrorEvent, int& code) {
        code = 0; // errors end in the close and the teardown, never in an exception
        m_handlers.Closed(serial, true);
    };
    socket->SetHost(host);
    socket->SetPort(port);
    socket->SetActive(true);
    return serial;
}

void TSessionChannel::StartThreads(uint64_t session) {
    TLock lock(m_mutex);
    if (m_session.Serial != session || !m_session.Socket || m_session.Sender)
        return; // another session's, torn down already, or started
    // The threads own the open stream from now on: nothing more for the opening thread.
    TMwCustomWinSocket::TOwnedStream stream = m_session.Socket->Socket()->HandOver();
    if (!stream.Stream)
        return; // closed since its connect was reported
    m_session.Stop = std::make_shared<TAbortSignal>();
    // The sender is given the stream first because the receiver's line moves from it.
    m_session.Sender = std::make_unique<TSendRequestThread>(m_requests, session, m_sending, stream, m_session.Stop);
    m_session.Receiver = std::make_unique<TReceiveResponseThread>(
        std::move(stream), m_handlers.TransferKey,
        [this, session](std::unique_ptr<TMwParcel> parcel) { EnqueueResponse(std::move(parcel), session); },
        m_session.Stop);
}

void TSessionChannel::Close(bool hard) {
    std::shared_ptr<TMwClientSocket> socket;
    {
        TLock lock(m_mutex);
        // Only the pointer is taken under the lock: closing raises handlers on this thread, and
        // they may call back into the channel, which locks m_mutex again.
        socket = m_session.Socket;
    }
    if (socket)
        socket->Socket()->Close(hard);
}

bool TSessionChannel::HasSocket() const {
    TLock lock(m_mutex);
    return m_session.Socket != nullptr;
}

void TSessionChannel::SetSending(bool sending) {
    // The flag lies outside the ring, so a sender already waiting there would not see the change
    // without the Notify.
    m_sending = sending;
    m_requests.Notify();
}

void TSessionChannel::Teardown(uint64_t session) {
    TSession ended;
    {
        TLock lock(m_mutex);
        if (m_session.Serial != session)
            return;
        ended = std::exchange(m_session, TSession{session, nullptr, nullptr, nullptr, nullptr});
    }
    End(std::move(ended));
    // Emptied after End has waited for the receiver, which could otherwise queue one more parcel
    // of this session behind the reset.
    m_requests.Reset();
    m_responses.Reset();
}

void TSessionChannel::End(TSession session) {
    // Raised before either thread is waited for, so that both are told to stop at once. It is null
    // when StartThreads never got as far as making it.
    if (session.Stop)
        session.Stop->Raise();
    session.Sender.reset(); // each waited for
    session.Receiver.reset();
    if (session.Socket) {
        // Detached first, as the Close below would otherwise raise the handlers.
        session.Socket->Socket()->DetachOwner(); // its handlers are not raised any more
        session.Socket->Socket()->Close(true);
    }
}
