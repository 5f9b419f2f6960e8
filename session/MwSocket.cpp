#include "MwSocket.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// A background host lookup; cancelled (under its mutex) before its window goes.
struct TPendingLookup {
    std::mutex Mutex;
    bool Cancelled = false;
    TSocketNotifyWindow* Window = nullptr;
};

// Lives on the thread that opened the socket and receives its notifications there.
class TSocketNotifyWindow : public QObject {
public:
    explicit TSocketNotifyWindow(TMwClientWinSocket* socket) : m_socket(socket) {}

    void WatchConnect(int handle) {
        DropNotifier();
        m_notifier = new QSocketNotifier(handle, QSocketNotifier::Write, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this, handle] {
            DropNotifier();
            if (m_socket->Handle() == handle)
                Guarded([this] { m_socket->OnConnectReady(); });
        });
    }

    void DropNotifier() {
        if (m_notifier) {
            m_notifier->setEnabled(false);
            m_notifier->deleteLater();
            m_notifier = nullptr;
        }
    }

    // Handlers run inside the event loop: what they raise is reported, not thrown through it.
    template <typename F> static void Guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            qWarning("socket: %s", e.what());
        }
    }

    TMwClientWinSocket* Socket() const { return m_socket; }

private:
    TMwClientWinSocket* m_socket;
    QSocketNotifier* m_notifier = nullptr;
};

namespace {

std::string ErrorText(int code) {
    return std::strerror(code);
}

} // namespace

// ---- TMwCustomWinSocket ----

TMwCustomWinSocket::TMwCustomWinSocket() = default;

TMwCustomWinSocket::~TMwCustomWinSocket() {
    OnSocketEvent = nullptr;
    OnErrorEvent = nullptr;
    {
        std::lock_guard lock(m_lock);
        CloseLocked(false);
    }
    if (m_window) {
        if (m_window->thread() == QThread::currentThread())
            delete m_window.data();
        else
            m_window->deleteLater();
    }
}

void TMwCustomWinSocket::Event(TSocketEvent event) {
    if (OnSocketEvent)
        OnSocketEvent(this, event);
}

int TMwCustomWinSocket::Error(TErrorEvent event, int code) {
    if (OnErrorEvent)
        OnErrorEvent(this, event, code);
    return code;
}

void TMwCustomWinSocket::RaiseApiError(int code, const char* api) {
    char text[512];
    std::snprintf(text, sizeof text, "Windows socket error: %s (%d), on API '%s'", ErrorText(code).c_str(), code, api);
    throw ESocketError(text);
}

TSocketNotifyWindow* TMwCustomWinSocket::NotifyWindow() {
    if (!m_window)
        m_window = new TSocketNotifyWindow(static_cast<TMwClientWinSocket*>(this));
    return m_window;
}

void TMwCustomWinSocket::Close(bool hard) {
    std::lock_guard lock(m_lock);
    CloseLocked(hard);
}

void TMwCustomWinSocket::CloseLocked(bool hard) {
    if (m_lookup) {
        std::lock_guard cancel(m_lookup->Mutex);
        m_lookup->Cancelled = true;
        m_lookup.reset();
    }
    const int handle = m_handle.load();
    if (handle < 0)
        return;
    Event(seDisconnect);
    const linger option{hard ? 1 : 0, 0};
    setsockopt(handle, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    if (!hard)
        shutdown(handle, SHUT_RDWR); // wakes a reader waiting on the handle
    m_handle = -1;
    m_connected = false;
    m_peerAddress = 0;
    m_peerPort = 0;
    if (m_window) {
        if (m_window->thread() == QThread::currentThread())
            m_window->DropNotifier();
        else
            QMetaObject::invokeMethod(
                m_window, [window = m_window] { window->DropNotifier(); }, Qt::QueuedConnection);
    }
    ::close(handle);
}

int TMwCustomWinSocket::SendBuf(const void* buffer, int count) {
    std::lock_guard lock(m_lock);
    if (!m_connected)
        return -2;
    const ssize_t sent = ::send(m_handle, buffer, size_t(count), MSG_NOSIGNAL);
    if (sent >= 0)
        return int(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return -1;
    const int code = Error(eeSend, errno);
    CloseLocked(false);
    if (code != 0)
        RaiseApiError(code, "send");
    return -2;
}

int TMwCustomWinSocket::ReceiveLength() {
    std::lock_guard lock(m_lock);
    if (!m_connected)
        return 0;
    int waiting = 0;
    if (ioctl(m_handle, FIONREAD, &waiting) != 0)
        return -2;
    return waiting;
}

int TMwCustomWinSocket::ReceiveBuf(void* buffer, int count) {
    std::lock_guard lock(m_lock);
    if (!m_connected)
        return 0;
    const ssize_t got = ::recv(m_handle, buffer, size_t(count), MSG_DONTWAIT);
    if (got > 0)
        return int(got);
    if (got == 0) {
        CloseLocked(false);
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return -1;
    const int code = Error(eeReceive, errno);
    CloseLocked(false);
    if (code != 0)
        RaiseApiError(code, "recv");
    return -1;
}

int TMwCustomWinSocket::WaitForData(int milliseconds) {
    const int handle = m_handle.load();
    if (handle < 0 || !m_connected)
        return 0;
    pollfd fd{handle, POLLIN, 0};
    const int ready = ::poll(&fd, 1, milliseconds);
    std::lock_guard lock(m_lock);
    if (!m_connected || m_handle != handle)
        return 0;
    int waiting = 0;
    if (ioctl(handle, FIONREAD, &waiting) != 0)
        return -2;
    if (waiting > 0 || ready <= 0)
        return waiting;
    // Readable with nothing to read: the peer closed, or the connection failed.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) {
        char probe;
        if (::recv(handle, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        CloseLocked(false);
        return 0;
    }
    const int code = Error(eeReceive, error);
    CloseLocked(false);
    if (code != 0)
        RaiseApiError(code, "recv");
    return 0;
}

bool TMwCustomWinSocket::WaitWritable(int milliseconds) {
    const int handle = m_handle.load();
    if (handle < 0)
        return false;
    pollfd fd{handle, POLLOUT, 0};
    return ::poll(&fd, 1, milliseconds) > 0 && (fd.revents & POLLOUT);
}

QByteArray TMwCustomWinSocket::LocalAddress() {
    std::lock_guard lock(m_lock);
    if (!m_connected)
        return {};
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(m_handle, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

// ---- TMwClientWinSocket ----

void TMwClientWinSocket::Open(const QByteArray& host, const QByteArray& address, const QByteArray& service, int port,
                              bool blocking) {
    std::unique_lock lock(m_lock);
    if (m_connected)
        throw ESocketError("Socket already open");
    if (m_handle >= 0)
        CloseLocked(true); // an attempt still under way gives way to the new one
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        throw ESocketError("Can't create new socket");
    m_handle = handle;
    Event(seLookup);
    m_service = service;
    m_port = port;

    if (blocking) {
        if (!host.isEmpty()) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            addrinfo* result = nullptr;
            m_peerAddress = 0; // an unknown name leaves 0.0.0.0
            if (getaddrinfo(host.constData(), nullptr, &hints, &result) == 0 && result) {
                m_peerAddress = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
                freeaddrinfo(result);
            }
        } else if (!address.isEmpty()) {
            m_peerAddress = inet_addr(address.constData());
        } else {
            CloseLocked(false);
            throw ESocketError("No address specified");
        }
        LookupService(service, port);
        ConnectStage();
        return;
    }

    if (!host.isEmpty()) {
        // The lookup runs in the background; its answer comes back to this thread's event loop.
        auto lookup = std::make_shared<TPendingLookup>();
        lookup->Window = NotifyWindow();
        m_lookup = lookup;
        const int generation = ++m_lookupGeneration;
        std::thread([lookup, host, generation, self = this] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            addrinfo* result = nullptr;
            const int rc = getaddrinfo(host.constData(), nullptr, &hints, &result);
            uint32_t resolved = 0;
            if (rc == 0 && result)
                resolved = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
            if (result)
                freeaddrinfo(result);
            std::lock_guard guard(lookup->Mutex);
            if (lookup->Cancelled)
                return;
            const int code = rc == 0 ? 0 : (rc == EAI_SYSTEM ? errno : EHOSTUNREACH);
            QMetaObject::invokeMethod(
                lookup->Window,
                [self, generation, code, resolved] {
                    TSocketNotifyWindow::Guarded([&] { self->OnLookupDone(generation, true, code, resolved); });
                },
                Qt::QueuedConnection);
        }).detach();
        return;
    }
    if (address.isEmpty()) {
        const int code = Error(eeLookup, 1110);
        CloseLocked(false);
        if (code != 0)
            throw ESocketError("No address specified");
        return;
    }
    m_peerAddress = inet_addr(address.constData());
    LookupService(service, port);
    ConnectStage();
}

void TMwClientWinSocket::OnLookupDone(int generation, bool /*hostStage*/, int errorCode, uint32_t value) {
    std::unique_lock lock(m_lock);
    if (generation != m_lookupGeneration || !m_lookup)
        return; // not the pending lookup
    m_lookup.reset();
    if (errorCode != 0) {
        const int code = Error(eeLookup, errorCode);
        CloseLocked(false);
        if (code != 0)
            RaiseApiError(code, "ASync Lookup");
        return;
    }
    m_peerAddress = value;
    LookupService(m_service, m_port);
    ConnectStage();
}

void TMwClientWinSocket::LookupService(const QByteArray& service, int port) {
    // Service names come from the local services database: answered at once.
    if (!service.isEmpty()) {
        if (const servent* entry = getservbyname(service.constData(), "tcp")) {
            m_peerPort = uint16_t(entry->s_port);
            return;
        }
        const int code = Error(eeLookup, ENOENT);
        CloseLocked(false);
        if (code != 0)
            RaiseApiError(code, "WSAASyncGetServByName");
        return;
    }
    m_peerPort = htons(uint16_t(port));
}

void TMwClientWinSocket::ConnectStage() {
    const int handle = m_handle.load();
    if (handle < 0)
        return;
    const bool blocking = ClientType == ctBlocking;
    if (!blocking)
        fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Event(seConnecting);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = m_peerAddress;
    peer.sin_port = m_peerPort;
    if (::connect(handle, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        if (blocking) {
            const int code = Error(eeConnect, error);
            CloseLocked(false);
            if (code != 0)
                RaiseApiError(code, "connect");
            return;
        }
        RaiseApiError(error, "connect");
    }
    if (blocking) {
        m_connected = true;
        Event(seConnect);
        return;
    }
    NotifyWindow()->WatchConnect(handle);
}

void TMwClientWinSocket::OnConnectReady() {
    std::unique_lock lock(m_lock);
    const int handle = m_handle.load();
    if (handle < 0)
        return;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        const int code = Error(eeConnect, error);
        if (code != 0)
            throw ESocketError("Asynchronous socket error " + std::to_string(code));
        return;
    }
    m_connected = true;
    Event(seConnect);
}

// ---- TMwClientSocket ----

TMwClientSocket::TMwClientSocket() : m_socket(std::make_unique<TMwClientWinSocket>()) {
    m_socket->OnSocketEvent = [this](TMwCustomWinSocket* socket, TSocketEvent event) {
        auto raise = [&](const NotifyEvent& handler) {
            if (handler)
                handler(this, socket);
        };
        switch (event) {
        case seLookup:
            raise(OnLookup);
            break;
        case seConnecting:
            raise(OnConnecting);
            break;
        case seConnect:
            m_active = true;
            raise(OnConnect);
            break;
        case seDisconnect:
            m_active = false;
            raise(OnDisconnect);
            break;
        case seRead:
            raise(OnRead);
            break;
        case seWrite:
            raise(OnWrite);
            break;
        default:
            break;
        }
    };
    m_socket->OnErrorEvent = [this](TMwCustomWinSocket* socket, TErrorEvent event, int& code) {
        if (OnError)
            OnError(this, socket, event, code);
    };
}

TMwClientSocket::~TMwClientSocket() {
    OnLookup = OnConnecting = OnConnect = OnDisconnect = OnRead = OnWrite = nullptr;
    OnError = nullptr;
}

void TMwClientSocket::SetActive(bool active) {
    if (active == m_active)
        return;
    if (active)
        m_socket->Open(m_host, m_address, m_serviceName, m_port, m_socket->ClientType == ctBlocking);
    else
        m_socket->Close(true);
}

void TMwClientSocket::RequireInactive() const {
    if (m_active)
        throw ESocketError("Can't change value while socket is active");
}

// The text properties: an unchanged value (ignoring case) is ignored, a new one needs an inactive socket.
void TMwClientSocket::AssignText(QByteArray& member, const QByteArray& value) {
    if (value.compare(member, Qt::CaseInsensitive) == 0)
        return;
    RequireInactive();
    member = value;
}

void TMwClientSocket::SetAddress(const QByteArray& value) {
    AssignText(m_address, value);
}
void TMwClientSocket::SetHost(const QByteArray& value) {
    AssignText(m_host, value);
}

void TMwClientSocket::SetPort(int value) {
    if (value == m_port)
        return;
    RequireInactive();
    m_port = value;
}

void TMwClientSocket::SetService(const QByteArray& value) {
    AssignText(m_serviceName, value);
}

void TMwClientSocket::SetClientType(TClientType type) {
    if (type == m_socket->ClientType)
        return;
    if (m_socket->Connected())
        throw ESocketError("Can't change value while socket is active");
    m_socket->ClientType = type;
}
