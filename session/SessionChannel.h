// The persistent session socket and what moves frames over it: the request
// ring (64) and response ring (512, and a byte budget), the send and receive
// threads, and the teardown that ends them. One session at a time; each socket
// it opens gets a serial number, so that whatever belongs to an ended session
// is known as such.
#pragma once

#include "AbortSignal.h"
#include "Mutex.h"
#include "MwSocket.h"
#include "ParcelRing.h"
#include "UserRequest.h"
#include "UserResponse.h"

#include <atomic>
#include <functional>
#include <memory>

class TSessionChannel {
public:
    static constexpr int kRequestSlots = 64;
    static constexpr int kResponseSlots = 512;
    // What parcels waiting for dispatch may hold together: two of the largest frames.
    static constexpr qint64 kResponseBytes = 64 << 20;

    struct THandlers {
        std::function<void(uint64_t session)> Opened;               // the socket's connect handler
        std::function<void(uint64_t session, bool isError)> Closed; // its disconnect and error handlers
        std::function<void()> ResponseQueued;                       // on the receive thread
        std::function<QByteArray()> TransferKey;
    };

    explicit TSessionChannel(THandlers handlers);
    ~TSessionChannel(); // ends the session, if any, without raising anything
    TSessionChannel(const TSessionChannel&) = delete;
    TSessionChannel& operator=(const TSessionChannel&) = delete;

    // ---- rings (any thread) ----
    // A full ring refuses: the offered parcel is dropped, and counted. A request goes out only on the
    // session it was made for.
    bool EnqueueRequest(std::unique_ptr<TMwParcel> parcel, uint64_t session);
    std::unique_ptr<TMwParcel> DequeueRequest();
    bool EnqueueResponse(std::unique_ptr<TMwParcel> parcel, uint64_t session);
    std::optional<TSessionParcel> DequeueResponse();
    int PendingRequests() const { return m_requests.Count(); }

    // ---- the session socket ----
    // Opens a new session socket toward host:port from the calling thread, which gets its
    // notifications; returns its serial. Raises ESocketError (and other exceptions) when it cannot.
    uint64_t Open(const QByteArray& host, int port);
    // The connect handler of that session: its socket is now the owners' threads' to watch.
    void StartThreads(uint64_t session);
    // Closes the current socket, if any; its handlers are raised on this thread.
    void Close(bool hard);
    bool HasSocket() const;
    // Whether the send thread takes requests: while the session counts as connected.
    void SetSending(bool sending);

    // Ends that session: stops its threads and waits for them, empties the rings, and closes and frees
    // its socket without raising anything. An earlier or later session is left alone.
    void Teardown(uint64_t session);
    // Frees the socket of an attempt that never opened (no threads, rings untouched).
    void Abandon(uint64_t session);
    // Ends whatever session there is, as the owner goes.
    void Shutdown();

private:
    struct TSession {
        uint64_t Serial = 0;
        std::shared_ptr<TMwClientSocket> Socket;
        std::shared_ptr<TAbortSignal> Stop;
        std::unique_ptr<TSendRequestThread> Sender;
        std::unique_ptr<TReceiveResponseThread> Receiver;
    };
    void End(TSession session);

    const THandlers m_handlers;
    TSessionRing m_requests{kRequestSlots};
    TSessionRing m_responses;
    std::atomic<bool> m_sending{false};
    mutable TMutex m_mutex;
    TSession m_session GUARDED_BY(m_mutex);
    uint64_t m_lastSerial GUARDED_BY(m_mutex) = 0;
};
