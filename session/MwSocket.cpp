#include "MwSocket.h"

#include "SessionDiagnostics.h"
#include "SocketReactor.h"
#include "ThreadMailbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

void TMwCustomWinSocket::Fail(uint64_t generation, TErrorEvent event, int error, const char* api, const char* message) {
    const int code = RaiseError(event, error);
    CloseIfCurrent(generation, false);
    if (code == 0)
        return; // the handler took care of it
    if (message)
        throw ESocketError(message);
    RaiseApiError(code, api);
}

void TMwCustomWinSocket::Reporting(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        qCWarning(lcSession, "socket: %s", e.what());
    }
}

void TMwCustomWinSocket::FailAsync(TErrorEvent event, int error) {
    if (const int code = RaiseError(event, error))
        throw ESocketError("Asynchronous socket error " + std::to_string(code));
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
        FailAsync(eeConnect, error);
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
        FailAsync(eeDisconnect, error);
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
    Fail(generation, eeSend, error, "send");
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
    Fail(generation, eeReceive, error, "recv");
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
