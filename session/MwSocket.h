// The client socket of the persistent session: TCP over IPv4, opened blocking
// or non-blocking. Three parts: the socket object (TMwCustomWinSocket, this
// file and MwSocket.cpp) with its events and the one error sequence; the
// connecting half (TMwClientWinSocket, SocketConnector.cpp): name and service
// lookup and the connect call; and the open stream (SocketStream.h) that it
// hands to whoever reads and writes. In non-blocking mode the name lookup runs
// in the background, and lookup, connection, data, room to write and the
// peer's close are reported on the thread that opened the socket, through its
// event loop, until the stream is handed over. Sends, receives and closes may
// come from any thread; no event handler runs while a lock is held.
#pragma once

#include "CallbackGate.h"
#include "Mutex.h"
#include "MwException.h"
#include "SocketStream.h"

#include <QByteArray>
#include <atomic>
#include <functional>
#include <memory>

class ESocketError : public Exception {
public:
    using Exception::Exception;
};

enum TClientType { ctNonBlocking, ctBlocking };
enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };
enum TSocketEvent { seLookup, seConnecting, seConnect, seDisconnect, seListen, seAccept, seWrite, seRead };

// What a non-blocking socket reports to the thread that opened it.
enum TNotifyStyle : unsigned { nsRead = 1, nsWrite = 2, nsConnect = 4, nsClose = 8 };
inline constexpr unsigned kAllNotifyStyles = nsRead | nsWrite | nsConnect | nsClose;

class TMwCustomWinSocket;
class TThreadMailbox;

using TSocketEventCallback = std::function<void(TMwCustomWinSocket* socket, TSocketEvent event)>;
using TSocketErrorCallback = std::function<void(TMwCustomWinSocket* socket, TErrorEvent event, int& errorCode)>;

class TMwCustomWinSocket : public std::enable_shared_from_this<TMwCustomWinSocket> {
public:
    TMwCustomWinSocket();
    virtual ~TMwCustomWinSocket();
    TMwCustomWinSocket(const TMwCustomWinSocket&) = delete;
    TMwCustomWinSocket& operator=(const TMwCustomWinSocket&) = delete;

    // Bytes sent; -1 when the send would block; -2 when not connected or after a failure.
    int SendBuf(const void* buffer, int count);
    // Bytes waiting; 0 when not connected; -2 on failure.
    int ReceiveLength();
    // Bytes read; 0 when not connected (or the peer has just closed); -1 when nothing can be read or
    // after a failure.
    int ReceiveBuf(void* buffer, int count);
    QByteArray LocalAddress();
    bool Connected() const { return m_connected.load(); }
    int Handle() const;

    // Graceful close drains; hard close resets the connection (zero linger).
    void Close(bool hard);

    // What is reported to the opening thread; all four until changed.
    void SetNotifyStyles(unsigned styles);

    // The open stream, for threads that read, write and wait on it themselves from now on: nothing
    // more is reported to the opening thread. Ended is the socket's error sequence for what they find
    // (error 0: the peer closed); it raises the error and disconnect events as a send or receive of
    // the socket would. Empty while not connected.
    struct TOwnedStream {
        std::shared_ptr<TSocketStream> Stream;
        std::function<void(TErrorEvent event, int error)> Ended;
    };
    TOwnedStream HandOver();

    // Bound once by the owning component, before the socket is used.
    TSocketEventCallback OnSocketEvent;
    TSocketErrorCallback OnErrorEvent;
    // The owner goes: no callback starts afterwards, and those under way on other threads have ended.
    void DetachOwner();

protected:
    void Raise(TSocketEvent event);
    // Reports an error outside the lock; returns the code the handler left (0 = suppressed).
    int RaiseError(TErrorEvent event, int code);
    [[noreturn]] static void RaiseApiError(int code, const char* api);
    // The one error sequence: a call on the stream of generation failed; unless that stream has been
    // closed since or its failure was reported already, the owner hears of it and may clear the code;
    // the socket closes; a code left standing is raised, as the failed API's error or as message. (So
    // a blocking open that a close on another thread cut short returns without raising.)
    void Fail(uint64_t generation, TErrorEvent event, int error, const char* api, const char* message = nullptr);
    // What a send or receive found: error 0 on a receive is the peer's close.
    void StreamEnded(uint64_t generation, TErrorEvent event, int error);
    // Whether the stream of generation is still the socket's.
    bool IsCurrent(uint64_t generation) const;
    // The connected stream and its generation; none while not connected.
    std::pair<std::shared_ptr<TSocketStream>, uint64_t> Current() const;
    // The same for what the reactor reported, where the socket stays for the owner to close.
    void FailAsync(TErrorEvent event, int error);
    // Work that reports a notification runs inside the opening thread's event loop: what it raises
    // after the handlers had their say is logged here, not thrown through the loop.
    static void Reporting(const std::function<void()>& work);
    // Closes if the socket is still the one of generation; raises the disconnect event if it closed.
    void CloseIfCurrent(uint64_t generation, bool hard);
    bool CloseLocked(bool hard) REQUIRES(m_lock);
    uint32_t WatchedEventsLocked() const REQUIRES(m_lock);
    void RearmLocked() REQUIRES(m_lock);
    void ForgetLocked() REQUIRES(m_lock);
    void OnReady(uint64_t generation, uint32_t events);

    mutable TMutex m_lock;
    std::shared_ptr<TSocketStream> m_stream GUARDED_BY(m_lock); // from the open until the close
    std::atomic<bool> m_connected{false};
    uint64_t m_generation GUARDED_BY(m_lock) = 0;  // one per opened handle
    uint64_t m_failing GUARDED_BY(m_lock) = 0;     // the generation whose failure is being reported
    uint32_t m_peerAddress GUARDED_BY(m_lock) = 0; // network order
    uint16_t m_peerPort GUARDED_BY(m_lock) = 0;    // network order
    unsigned m_styles GUARDED_BY(m_lock) = kAllNotifyStyles;
    bool m_readArmed GUARDED_BY(m_lock) = false;                 // re-armed by a receive, as the stack does
    bool m_writeArmed GUARDED_BY(m_lock) = false;                // armed by a send that would block
    uint64_t m_watch GUARDED_BY(m_lock) = 0;                     // reactor token while watched
    std::shared_ptr<TThreadMailbox> m_opener GUARDED_BY(m_lock); // the opening thread's event loop
    TCallbackGate m_owner;
};

class TMwClientWinSocket : public TMwCustomWinSocket {
public:
    std::atomic<TClientType> ClientType{ctNonBlocking};

    // Opens toward host (a name, looked up) or address (dotted), on service or port.
    void Open(const QByteArray& host, const QByteArray& address, const QByteArray& service, int port, bool blocking);

private:
    void LookupDone(uint64_t generation, int errorCode, uint32_t address, const QByteArray& service, int port);
    void ConnectStage(uint64_t generation, const QByteArray& service, int port);
};

// The component: properties, the Active switch and the events. Its handlers are assigned while it is
// inactive; destroying it is what stops them.
class TMwClientSocket {
public:
    TMwClientSocket();
    ~TMwClientSocket();
    TMwClientSocket(const TMwClientSocket&) = delete;
    TMwClientSocket& operator=(const TMwClientSocket&) = delete;

    bool Active() const { return m_active.load(); }
    void SetActive(bool active);
    const QByteArray& Address() const { return m_address; }
    void SetAddress(const QByteArray& value);
    const QByteArray& Host() const { return m_host; }
    void SetHost(const QByteArray& value);
    int Port() const { return m_port; }
    void SetPort(int value);
    const QByteArray& Service() const { return m_serviceName; }
    void SetService(const QByteArray& value);
    TClientType ClientType() const { return m_socket->ClientType; }
    void SetClientType(TClientType type);

    TMwClientWinSocket* Socket() const { return m_socket.get(); }

    using NotifyEvent = std::function<void(TMwClientSocket* sender, TMwCustomWinSocket* socket)>;
    using ErrorEvent =
        std::function<void(TMwClientSocket* sender, TMwCustomWinSocket* socket, TErrorEvent event, int& errorCode)>;
    NotifyEvent OnLookup, OnConnecting, OnConnect, OnDisconnect, OnRead, OnWrite;
    ErrorEvent OnError;

private:
    void RequireInactive() const;
    void AssignText(QByteArray& member, const QByteArray& value);

    std::shared_ptr<TMwClientWinSocket> m_socket;
    std::atomic<bool> m_active{false};
    // The owner's thread.
    QByteArray m_address, m_host, m_serviceName;
    int m_port = 0;
};
