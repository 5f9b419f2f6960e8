// The client socket of the persistent session: TCP over IPv4, opened blocking
// or non-blocking. In non-blocking mode the name lookup runs in the
// background and lookup and connection are reported on the thread that opened
// the socket, through its event loop. Sends, receives and closes may come
// from any thread; one lock per socket serialises them.
#pragma once

#include "MwException.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class ESocketError : public Exception {
public:
    using Exception::Exception;
};

enum TClientType { ctNonBlocking, ctBlocking };
enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };
enum TSocketEvent { seLookup, seConnecting, seConnect, seDisconnect, seListen, seAccept, seWrite, seRead };

class TMwCustomWinSocket;
class TSocketNotifyWindow;
struct TPendingLookup;

using TSocketEventCallback = std::function<void(TMwCustomWinSocket* socket, TSocketEvent event)>;
using TSocketErrorCallback = std::function<void(TMwCustomWinSocket* socket, TErrorEvent event, int& errorCode)>;

class TMwCustomWinSocket {
public:
    TMwCustomWinSocket();
    virtual ~TMwCustomWinSocket();
    TMwCustomWinSocket(const TMwCustomWinSocket&) = delete;
    TMwCustomWinSocket& operator=(const TMwCustomWinSocket&) = delete;

    // Bytes sent; -1 when the send would block; -2 when not connected or after a failure.
    int SendBuf(const void* buffer, int count);
    // Bytes waiting; 0 when not connected; -1 would block; -2 on failure.
    int ReceiveLength();
    // Bytes read; 0 when not connected; -1 when nothing can be read or after a failure.
    int ReceiveBuf(void* buffer, int count);
    // Waits at most milliseconds for bytes to arrive and answers as ReceiveLength. The
    // peer's orderly close is noticed here: the socket then closes gracefully and answers 0.
    int WaitForData(int milliseconds);
    // Waits at most milliseconds until a send can proceed.
    bool WaitWritable(int milliseconds);
    QByteArray LocalAddress();
    bool Connected() const { return m_connected.load(); }
    int Handle() const { return m_handle.load(); }

    // Graceful close drains; hard close resets the connection (zero linger).
    void Close(bool hard);

    TSocketEventCallback OnSocketEvent;
    TSocketErrorCallback OnErrorEvent;

protected:
    friend class TSocketNotifyWindow;

    void Event(TSocketEvent event);
    // Reports an error; returns the code left after the handler (0 = suppressed).
    int Error(TErrorEvent event, int code);
    [[noreturn]] void RaiseApiError(int code, const char* api);
    void CloseLocked(bool hard);
    TSocketNotifyWindow* NotifyWindow();

    mutable std::recursive_mutex m_lock;
    std::atomic<int> m_handle{-1};
    std::atomic<bool> m_connected{false};
    uint32_t m_peerAddress = 0; // network order
    uint16_t m_peerPort = 0;    // network order
    std::shared_ptr<TPendingLookup> m_lookup;
    QPointer<TSocketNotifyWindow> m_window;
};

class TMwClientWinSocket : public TMwCustomWinSocket {
public:
    TClientType ClientType = ctNonBlocking;

    // Opens toward host (a name, looked up) or address (dotted), on service or port.
    void Open(const QByteArray& host, const QByteArray& address, const QByteArray& service, int port, bool blocking);

private:
    friend class TSocketNotifyWindow;
    void LookupService(const QByteArray& service, int port);
    void ConnectStage();
    void OnLookupDone(int generation, bool hostStage, int errorCode, uint32_t value);
    void OnConnectReady();

    QByteArray m_service;
    int m_port = 0;
    int m_lookupGeneration = 0;
};

// The component: properties, the Active switch and the events.
class TMwClientSocket {
public:
    TMwClientSocket();
    ~TMwClientSocket();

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

    std::unique_ptr<TMwClientWinSocket> m_socket;
    std::atomic<bool> m_active{false};
    QByteArray m_address, m_host, m_serviceName;
    int m_port = 0;
};
