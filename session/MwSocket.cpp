#include "MwSocket.h"

#include "SessionDiagnostics.h"
#include "SocketReactor.h"
#include "ThreadMailbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The code of a failed name lookup, as the socket reports it.
int LookupErrorCode(int result) {
    return result == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
}

// The first IPv4 address of a name, in network order; false when there is none.
bool LookUp(const QByteArray& host, uint32_t& address, int& errorCode) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.constData(), nullptr, &hints, &result);
    const bool found = rc == 0 && result;
    if (found)
        address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    else
        errorCode = LookupErrorCode(rc);
    if (result)
        freeaddrinfo(result);
    return found;
}

// Work that reports a socket's notification runs inside the opening thread's event loop: what it
// raises after the handlers had their say is reported here, not thrown through the loop.
template <typename Work> void Reporting(Work&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        qCWarning(lcSession, "socket: %s", e.what());
    }
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

// ---- TMwCustomWinSocket ----

TMwCustomWinSocket::TMwCustomWinSocket() = default;

TMwCustomWinSocket::~TMwCustomWinSocket() {
    TLock lock(m_lock);
    CloseLocked(false);
}

void TMwCustomWinSocket::DetachOwner() {
    m_owner.Close();
}

void TMwCustomWinSocket::Raise(TSocketEvent event) {
    TCallbackGate::TPass pass(m_owner);
    if (pass && OnSocketEvent)
        OnSocketEvent(this, event);
}

int TMwCustomWinSocket::RaiseError(TErrorEvent event, int code) {
    TCallbackGate::TPass pass(m_owner);
    if (pass && OnErrorEvent)
        OnErrorEvent(this, event, code);
    return code;
}

void TMwCustomWinSocket::RaiseApiError(int code, const char* api) {
    char text[512];
    std::snprintf(text, sizeof text, "Windows socket error: %s (%d), on API '%s'", std::strerror(code), code, api);
    throw ESocketError(text);
}

void TMwCustomWinSocket::Close(bool hard) {
    bool closed;
    {
        TLock lock(m_lock);
        closed = CloseLocked(hard);
    }
    if (closed)
        Raise(seDisconnect);
}

void TMwCustomWinSocket::CloseIfCurrent(uint64_t generation, bool hard) {
    bool closed = false;
    {
        TLock lock(m_lock);
        if (generation == m_generation)
            closed = CloseLocked(hard);
    }
    if (closed)
        Raise(seDisconnect);
}

bool TMwCustomWinSocket::CloseLocked(bool hard) {
    const int handle = m_handle.load();
    if (handle < 0)
        return false;
    ForgetLocked();
    const linger option{hard ? 1 : 0, 0};
    setsockopt(handle, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    // Threads waiting on the handle wake now; a hard close sends nothing before the reset.
    shutdown(handle, hard ? SHUT_RD : SHUT_RDWR);
    ::close(handle);
    m_handle = -1;
    m_connected = false;
    ++m_generation; // what was under way for the closed handle is now stale
    m_peerAddress = 0;
    m_peerPort = 0;
    m_readArmed = m_writeArmed = false;
    m_opener.reset();
    return true;
}

uint32_t TMwCustomWinSocket::WatchedEventsLocked() const {
    if (!m_connected)
        return (m_styles & nsConnect) ? uint32_t(EPOLLOUT) : 0u; // the connection completing
    uint32_t events = 0;
    if ((m_styles & nsRead) && m_readArmed)
        events |= EPOLLIN;
    if ((m_styles & nsWrite) && m_writeArmed)
        events |= EPOLLOUT;
    if (m_styles & nsClose)
        events |= EPOLLRDHUP;
    return events;
}

void TMwCustomWinSocket::ForgetLocked() {
    if (m_watch != 0)
        TSocketReactor::Instance().Forget(m_watch, m_handle.load());
    m_watch = 0;
}

void TMwCustomWinSocket::RearmLocked() {
    const int handle = m_handle.load();
    const uint32_t events = WatchedEventsLocked();
    if (handle < 0 || !m_opener || events == 0) {
        ForgetLocked();
        return;
    }
    if (m_watch != 0) {
        TSocketReactor::Instance().Rearm(m_watch, handle, events);
        return;
    }
    // The reactor only hands the news to the opening thread; the socket looks at it there.
    m_watch = TSocketReactor::Instance().Watch(
        handle, events, [self = weak_from_this(), opener = m_opener, generation = m_generation](uint32_t seen) {
            opener->Post([self, generation, seen] {
                if (const std::shared_ptr<TMwCustomWinSocket> socket = self.lock())
                    Reporting([&] { socket->OnReady(generation, seen); });
            });
        });
}

void TMwCustomWinSocket::SetNotifyStyles(unsigned styles) {
    TLock lock(m_lock);
    m_styles = styles;
    RearmLocked();
}

// On the opening thread, for what the reactor saw of the handle of generation.
void TMwCustomWinSocket::OnReady(uint64_t generation, uint32_t events) {
    enum { Nothing, ConnectFailed, Connected, Notified } outcome = Nothing;
    int error = 0;
    bool read = false, write = false, closing = false;
    {
        TLock lock(m_lock);
        const int handle = m_handle.load();
        if (generation != m_generation || handle < 0)
            return; // about a handle that has been closed since
        socklen_t length = sizeof error;
        if (!m_connected) {
            getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                outcome = ConnectFailed; // reported; the owner decides what becomes of the socket
            } else if (events & EPOLLOUT) {
                m_connected = true;
                m_readArmed = true;
                RearmLocked();
                outcome = Connected;
                write = m_styles & nsWrite; // room to write comes with the connection
            } else {
                RearmLocked();
            }
        } else {
            outcome = Notified;
            read = (events & EPOLLIN) && (m_styles & nsRead) && m_readArmed;
            write = (events & EPOLLOUT) && (m_styles & nsWrite) && m_writeArmed;
            closing = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && (m_styles & nsClose);
            if (read)
                m_readArmed = false; // until the next receive
            if (write)
                m_writeArmed = false; // until a send would block again
            if (closing)
                getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length);
            else
                RearmLocked();
        }
    }
    switch (outcome) {
    case Nothing:
        return;
    case ConnectFailed:
        if (const int code = RaiseError(eeConnect, error))
            throw ESocketError("Asynchronous socket error " + std::to_string(code));
        return;
    case Connected:
        Raise(seConnect);
        if (write)
            Raise(seWrite);
        return;
    case Notified:
        break;
    }
    if (read)
        Raise(seRead);
    if (write)
        Raise(seWrite);
    if (!closing)
        return;
    if (error != 0) {
        if (const int code = RaiseError(eeDisconnect, error))
            throw ESocketError("Asynchronous socket error " + std::to_string(code));
        return; // a notification that carried an error is not processed further
    }
    CloseIfCurrent(generation, false);
}

int TMwCustomWinSocket::SendBuf(const void* buffer, int count) {
    int error;
    uint64_t generation;
    {
        TLock lock(m_lock);
        if (!m_connected)
            return -2;
        const ssize_t sent = ::send(m_handle, buffer, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return int(sent);
        error = errno;
        if (WouldBlock(error)) {
            m_writeArmed = true; // room to write is reported once there is some
            RearmLocked();
            return -1;
        }
        generation = m_generation;
    }
    const int code = RaiseError(eeSend, error);
    CloseIfCurrent(generation, false);
    if (code != 0)
        RaiseApiError(code, "send");
    return -2;
}

int TMwCustomWinSocket::ReceiveLength() {
    TLock lock(m_lock);
    if (!m_connected)
        return 0;
    int waiting = 0;
    if (ioctl(m_handle, FIONREAD, &waiting) != 0)
        return -2;
    return waiting;
}

int TMwCustomWinSocket::ReceiveBuf(void* buffer, int count) {
    int error = 0;
    uint64_t generation;
    {
        TLock lock(m_lock);
        if (!m_connected)
            return 0;
        const ssize_t got = ::recv(m_handle, buffer, size_t(count), MSG_DONTWAIT);
        if (got > 0 || (got < 0 && WouldBlock(errno))) {
            m_readArmed = true; // as the stack reports data again after a receive
            RearmLocked();
            return got > 0 ? int(got) : -1;
        }
        if (got < 0)
            error = errno;
        generation = m_generation;
    }
    if (error == 0) { // the peer has closed
        CloseIfCurrent(generation, false);
        return 0;
    }
    const int code = RaiseError(eeReceive, error);
    CloseIfCurrent(generation, false);
    if (code != 0)
        RaiseApiError(code, "recv");
    return -1;
}

TMwCustomWinSocket::TReadiness TMwCustomWinSocket::WaitReadable(int wakeDescriptor) {
    const int handle = m_handle.load();
    if (handle < 0 || !m_connected)
        return TReadiness::Closed;
    pollfd fds[2] = {{handle, POLLIN | POLLRDHUP, 0}, {wakeDescriptor, POLLIN, 0}};
    while (::poll(fds, wakeDescriptor >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    if (wakeDescriptor >= 0 && (fds[1].revents & POLLIN))
        return TReadiness::Woken;
    if (!m_connected || m_handle.load() != handle)
        return TReadiness::Closed;
    return TReadiness::Readable;
}

bool TMwCustomWinSocket::WaitWritable(int wakeDescriptor, int timeoutMs) {
    const int handle = m_handle.load();
    if (handle < 0 || !m_connected)
        return false;
    // A close on another thread shuts the reading side down: that wakes this wait too.
    pollfd fds[2] = {{handle, short(POLLOUT | POLLRDHUP), 0}, {wakeDescriptor, POLLIN, 0}};
    int ready;
    while ((ready = ::poll(fds, wakeDescriptor >= 0 ? 2 : 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return false;
    return !(wakeDescriptor >= 0 && (fds[1].revents & POLLIN)) && (fds[0].revents & POLLOUT);
}

QByteArray TMwCustomWinSocket::LocalAddress() {
    TLock lock(m_lock);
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

bool TMwClientWinSocket::IsCurrent(uint64_t generation) const {
    TLock lock(m_lock);
    return generation == m_generation && m_handle.load() >= 0;
}

void TMwClientWinSocket::Open(const QByteArray& host, const QByteArray& address, const QByteArray& service, int port,
                              bool blocking) {
    // A non-blocking socket reports to the event loop of the thread that opens it.
    std::shared_ptr<TThreadMailbox> opener = blocking ? nullptr : TThreadMailbox::OfCurrentThread();
    uint64_t generation;
    bool gaveWay;
    {
        TLock lock(m_lock);
        if (m_connected)
            throw ESocketError("Socket already open");
        gaveWay = CloseLocked(true); // an attempt still under way gives way to the new one
        const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (handle < 0)
            throw ESocketError("Can't create new socket");
        m_handle = handle;
        generation = ++m_generation;
        m_opener = std::move(opener);
    }
    if (gaveWay)
        Raise(seDisconnect);
    Raise(seLookup);

    if (blocking) {
        uint32_t peer = 0;
        int error = 0;
        if (!host.isEmpty()) {
            // An unknown name fails: 0.0.0.0 would be this machine.
            if (!LookUp(host, peer, error)) {
                const int code = RaiseError(eeLookup, error);
                CloseIfCurrent(generation, false);
                if (code != 0)
                    RaiseApiError(code, "gethostbyname");
                return;
            }
        } else if (!address.isEmpty()) {
            peer = inet_addr(address.constData());
        } else {
            CloseIfCurrent(generation, false);
            throw ESocketError("No address specified");
        }
        {
            TLock lock(m_lock);
            if (generation != m_generation)
                return;
            m_peerAddress = peer;
        }
        ConnectStage(generation, service, port);
        return;
    }

    if (!host.isEmpty()) {
        // The lookup runs in the background; its answer comes back to this thread's event loop.
        std::shared_ptr<TThreadMailbox> mailbox = TThreadMailbox::OfCurrentThread();
        std::thread([self = weak_from_this(), mailbox, generation, host, service, port] {
            uint32_t resolved = 0;
            int error = 0;
            if (!LookUp(host, resolved, error))
                resolved = 0;
            mailbox->Post([self, generation, error, resolved, service, port] {
                if (const auto socket = std::static_pointer_cast<TMwClientWinSocket>(self.lock()))
                    Reporting([&] { socket->LookupDone(generation, error, resolved, service, port); });
            });
        }).detach();
        return;
    }
    if (address.isEmpty()) {
        const int code = RaiseError(eeLookup, 1110);
        CloseIfCurrent(generation, false);
        if (code != 0)
            throw ESocketError("No address specified");
        return;
    }
    {
        TLock lock(m_lock);
        m_peerAddress = inet_addr(address.constData());
    }
    ConnectStage(generation, service, port);
}

void TMwClientWinSocket::LookupDone(uint64_t generation, int errorCode, uint32_t address, const QByteArray& service,
                                    int port) {
    if (!IsCurrent(generation))
        return; // cancelled: the socket was closed or opened again meanwhile
    if (errorCode != 0) {
        const int code = RaiseError(eeLookup, errorCode);
        CloseIfCurrent(generation, false);
        if (code != 0)
            RaiseApiError(code, "ASync Lookup");
        return;
    }
    {
        TLock lock(m_lock);
        if (generation != m_generation)
            return;
        m_peerAddress = address;
    }
    ConnectStage(generation, service, port);
}

void TMwClientWinSocket::ConnectStage(uint64_t generation, const QByteArray& service, int port) {
    uint16_t peerPort = htons(uint16_t(port));
    if (!service.isEmpty()) {
        // Service names come from the local services database: answered at once.
        servent entry{}, *found = nullptr;
        char buffer[1024];
        if (getservbyname_r(service.constData(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
            const int code = RaiseError(eeLookup, ENOENT);
            CloseIfCurrent(generation, false);
            if (code != 0)
                RaiseApiError(code, "WSAASyncGetServByName");
            return;
        }
        peerPort = uint16_t(found->s_port);
    }
    const bool blocking = ClientType == ctBlocking;
    int handle;
    sockaddr_in peer{};
    {
        TLock lock(m_lock);
        handle = m_handle.load();
        if (generation != m_generation || handle < 0)
            return;
        m_peerPort = peerPort;
        if (!blocking)
            fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) | O_NONBLOCK);
        const int one = 1;
        setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = m_peerAddress;
        peer.sin_port = m_peerPort;
    }
    Raise(seConnecting);
    // A blocking socket waits here for the connection, with no lock held.
    if (::connect(handle, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS) {
        const int code = RaiseError(eeConnect, errno);
        CloseIfCurrent(generation, false);
        if (code != 0)
            RaiseApiError(code, "connect");
        return;
    }
    {
        TLock lock(m_lock);
        if (generation != m_generation)
            return;
        if (!blocking && (m_styles & nsConnect)) {
            RearmLocked(); // the connection's completion is reported by the reactor
            return;
        }
        m_connected = true;
    }
    Raise(seConnect);
}

// ---- TMwClientSocket ----

TMwClientSocket::TMwClientSocket() : m_socket(std::make_shared<TMwClientWinSocket>()) {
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
    m_socket->DetachOwner(); // calls under way on other threads end first
    m_socket->Close(false);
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
