// The open stream of a client socket: sends, receives and the waits for
// either, on one handle, from any thread. One lock serialises them with the
// close, and no wait holds it. The stream knows nothing of who owns it or of
// events: failures come back as the system's error numbers, and its owner
// decides what they mean.
#pragma once

#include "Mutex.h"
#include "TcpSocket.h"

#include <QByteArray>
#include <atomic>

class TSocketStream {
public:
    explicit TSocketStream(Tcp::THandle handle);
    ~TSocketStream(); // closes gracefully if still open
    TSocketStream(const TSocketStream&) = delete;
    TSocketStream& operator=(const TSocketStream&) = delete;

    Tcp::THandle Handle() const { return m_handle.load(); }
    bool IsOpen() const { return Handle() != Tcp::kNoHandle; }

    // Bytes sent or read without waiting; a receive of 0 bytes: the peer has closed. -1 with error 0:
    // it would have to wait; -1 with error set: the failure; kClosed once closed here.
    static constexpr int kClosed = -2;
    int Send(const void* buffer, int count, int& error);
    int Receive(void* buffer, int count, int& error);
    // Bytes waiting to be read; 0 once closed; -1 when the system cannot say.
    int Waiting();
    QByteArray LocalAddress();

    // Waits, without a time limit, until bytes can be read or the peer has closed, or until
    // wakeHandle becomes readable.
    enum class TReadiness { Readable, Woken, Closed };
    TReadiness WaitReadable(int wakeHandle);
    // Waits at most timeoutMs until a send can proceed or has failed; false on the time-out, a wake or
    // a close here. A hard close on another thread does not end this wait: the wake does.
    bool WaitWritable(int wakeHandle, int timeoutMs);

    // Graceful close drains; hard close resets the connection. True when this call closed it.
    bool Close(bool hard);

private:
    mutable TMutex m_lock;
    std::atomic<Tcp::THandle> m_handle; // written under m_lock; read without it by the waits
};
