/*
 * Carries one TCP stream from open to close and turns what happens to it into callbacks. Each
 * opened stream has a generation number, and work that arrives late (a reactor report, a failed
 * call, the end of a handed-over stream) brings its number along, so that news of a closed stream
 * is dropped. State changes under m_lock; handlers are called after it is released. Reactor
 * reports are posted to the opening thread and judged in OnReady, while sends and receives arm the
 * next report. The component at the end passes the events on to its own handlers and lets its
 * active flag follow them.
 */
#include "MwSocket.h"

#include "SessionDiagnostics.h"
#include "SocketReactor.h"
#include "ThreadMailbox.h"

#include <cerrno>

// ---- TMwCustomWinSocket ----

TMwCustomWinSocket::TMwCustomWinSocket() = default;

TMwCustomWinSocket::~TMwCustomWinSocket() {
    TLock lock(m_lock);
    // CloseLocked raises no event, so no handler is called with a socket that is being destroyed.
    CloseLocked(false);
}

int TMwCustomWinSocket::Handle() const {
    TLock lock(m_lock);
    return m_stream ? m_stream->Handle() : Tcp::kNoHandle;
}

void TMwCustomWinSocket::DetachOwner() {
    m_owner.Close();
}

void TMwCustomWinSocket::Raise(TSocketEvent event) {
    // The pass is held for the whole handler call, which is what lets DetachOwner wait for calls
    // under way. Once the gate is closed the event is dropped.
    TCallbackGate::TPass pass(m_owner);
    if (pass && OnSocketEvent)
        OnSocketEvent(this, event);
}

// The handler gets code by reference and may set it to 0. With no handler, or after the owner has
// gone, the code comes back unchanged and so counts as not dealt with.
int TMwCustomWinSocket::RaiseError(TErrorEvent event, int code) {
    TCallbackGate::TPass pass(m_owner);
    if (pass && OnErrorEvent)
        OnErrorEvent(this, event, code);
    return code;
}

void TMwCustomWinSocket::RaiseApiError(int code, const char* api) {
    char text[512];
    std::snprintf(text, sizeof text, "Windows socket error: %s (%d), on API '%s'", Tcp::ErrorText(code).constData(),
                  code, api);
    throw ESocketError(text);
}

void TMwCustomWinSocket::Fail(uint64_t generation, TErrorEvent event, int error, const char* api, const char* message) {
    {
        // One failure per stream is reported, whichever thread finds it first; a stream closed
        // meanwhile is not reported at all: its owner has heard of the close, and of nothing after it.
        TLock lock(m_lock);
        // Say a send and a receive both fail on generation 7: the first sets m_failing to 7, the
        // second finds 7 == 7 here and leaves without an event or an exception.
        if (generation != m_generation || !m_stream || m_failing == generation)
            return;
        m_failing = generation;
    }
    const int code = RaiseError(event, error);
    // After the error event, so that the handler still finds the stream, and before the throw, so
    // that whoever catches the exception finds it closed. If the handler closed the socket itself,
    // the generation has moved on and this does nothing.
    CloseIfCurrent(generation, false);
    if (code == 0)
        return; // the handler took care of it
    if (message)
        throw ESocketError(message);
    RaiseApiError(code, api);
}

void TMwCustomWinSocket::StreamEnded(uint64_t generation, TErrorEvent event, int error) {
    if (error == 0) { // the peer's close
        CloseIfCurrent(generation, false);
        return;
    }
    Fail(generation, event, error, event == eeSend ? "send" : "recv");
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
    // Raised outside the lock, so the handler may call back into the socket. Of two threads
    // closing at once, the second finds no stream, gets false and raises nothing.
    if (closed)
        Raise(seDisconnect);
}

void TMwCustomWinSocket::CloseIfCurrent(uint64_t generation, bool hard) {
    bool closed = false;
    {
        TLock lock(m_lock);
        // Compared under the same lock as the close; with a gap between the two, a stream opened
        // meanwhile could be closed by mistake.
        if (generation == m_generation)
            closed = CloseLocked(hard);
    }
    if (closed)
        Raise(seDisconnect);
}

bool TMwCustomWinSocket::CloseLocked(bool hard) {
    if (!m_stream)
        return false;
    // Must come before the reset: while a watch exists, ForgetLocked asks m_stream for its handle.
    ForgetLocked();
    m_stream->Close(hard);
    m_stream.reset(); // whoever holds it sees it closed
    m_connected = false;
    ++m_generation; // what was under way for the closed stream is now stale
    m_peerAddress = 0;
    m_peerPort = 0;
    m_readArmed = m_writeArmed = false;
    m_opener.reset();
    return true;
}

bool TMwCustomWinSocket::IsCurrent(uint64_t generation) const {
    TLock lock(m_lock);
    return generation == m_generation && m_stream;
}

// Both are read under one lock, so a caller can tell later whether its result still concerns the
// socket's stream. The shared pointer keeps the stream object alive through a call even when
// another thread closes the socket.
std::pair<std::shared_ptr<TSocketStream>, uint64_t> TMwCustomWinSocket::Current() const {
    TLock lock(m_lock);
    if (!m_connected)
        return {};
    return {m_stream, m_generation};
}

// Example: connected, all four styles, read armed and write not, gives kReadable | kPeerClosed.
// With styles 0 the result is 0, which makes RearmLocked drop the watch.
uint32_t TMwCustomWinSocket::WatchedEventsLocked() const {
    if (!m_connected) // the connection completing
        return (m_styles & nsConnect) ? uint32_t(TSocketReactor::kWritable) : 0u;
    uint32_t events = 0;
    if ((m_styles & nsRead) && m_readArmed)
        events |= TSocketReactor::kReadable;
    if ((m_styles & nsWrite) && m_writeArmed)
        events |= TSocketReactor::kWritable;
    if (m_styles & nsClose)
        events |= TSocketReactor::kPeerClosed;
    return events;
}

void TMwCustomWinSocket::ForgetLocked() {
    if (m_watch != 0)
        TSocketReactor::Instance().Forget(m_watch, m_stream->Handle());
    m_watch = 0;
}

// Brings the watch in line with the state, so it has to follow a change of the styles, the armed
// flags or m_connected. It drops the watch when there is nothing to wait for, changes the one
// there is, or makes a new one.
void TMwCustomWinSocket::RearmLocked() {
    const int handle = m_stream ? m_stream->Handle() : Tcp::kNoHandle;
    const uint32_t events = WatchedEventsLocked();
    if (handle == Tcp::kNoHandle || !m_opener || events == 0) {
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
            // The weak reference keeps neither a watch nor a posted call from letting the socket
            // go. CloseLocked drops the watch, so the next stream gets a new one with its own
            // generation, and a report still queued for the old stream is recognised in OnReady.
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

TMwCustomWinSocket::TOwnedStream TMwCustomWinSocket::HandOver() {
    TLock lock(m_lock);
    if (!m_connected)
        return {};
    // This also silences reports already queued: OnReady masks what the reactor saw with m_styles,
    // so a queued read raises nothing.
    m_styles = 0; // one watcher at a time: the new owner's threads
    ForgetLocked();
    // Tied to this generation: a call that comes after the close changes nothing, even if the
    // socket has been opened again.
    return {m_stream, [self = weak_from_this(), generation = m_generation](TErrorEvent event, int error) {
                if (const std::shared_ptr<TMwCustomWinSocket> socket = self.lock())
                    socket->StreamEnded(generation, event, error);
            }};
}

// On the opening thread, for what the reactor saw of the stream of generation.
void TMwCustomWinSocket::OnReady(uint64_t generation, uint32_t events) {
    // The lock covers only the decision, which is kept in these locals. The events are raised
    // further down without it, since a handler may send, receive or close.
    enum { Nothing, ConnectFailed, Connected, Notified } outcome = Nothing;
    int error = 0;
    bool read = false, write = false, closing = false;
    {
        TLock lock(m_lock);
        if (generation != m_generation || !m_stream)
            return; // about a stream that has been closed since
        const int handle = m_stream->Handle();
        if (!m_connected) {
            // Asked before writability counts: a failed connect makes a socket writable too, so
            // writability alone would pass for success.
            error = Tcp::PendingError(handle);
            if (error != 0) {
                outcome = ConnectFailed; // reported; the owner decides what becomes of the socket
            } else if (events & TSocketReactor::kWritable) {
                // Both flags are set before RearmLocked, which then waits for data and the peer's
                // close instead of the connection. Read starts armed, as no receive has come yet
                // to arm it.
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
            read = (events & TSocketReactor::kReadable) && (m_styles & nsRead) && m_readArmed;
            write = (events & TSocketReactor::kWritable) && (m_styles & nsWrite) && m_writeArmed;
            closing = (events & TSocketReactor::kPeerClosed) && (m_styles & nsClose);
            // A handler that does not call ReceiveBuf hears of no further data, as the receive is
            // what arms the next report.
            if (read)
                m_readArmed = false; // until the next receive
            if (write)
                m_writeArmed = false; // until a send would block again
            // The pending error tells a broken connection (not 0) from an orderly close (0). The
            // watch is not renewed here, as the stream is about to end.
            if (closing)
                error = Tcp::PendingError(handle);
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
    // Read goes before the close, so the owner can still take data that came along with it. If a
    // handler closes the socket, the CloseIfCurrent at the end finds another generation and raises
    // no second disconnect.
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
    const auto [stream, generation] = Current();
    if (!stream)
        return -2;
    int error = 0;
    // Called without m_lock, so other threads can receive or close meanwhile. That is why the
    // generation is checked again before anything is armed.
    const int sent = stream->Send(buffer, count, error);
    if (sent >= 0)
        return sent;
    if (sent == TSocketStream::kClosed)
        return -2; // closed on another thread meanwhile
    // A negative result without an error is a send that would block. Arming is needed here because
    // write reports are otherwise off; a late result must not arm a newer stream.
    if (error == 0) {
        TLock lock(m_lock);
        if (generation == m_generation) {
            m_writeArmed = true; // room to write is reported once there is some
            RearmLocked();
        }
        return -1;
    }
    // Throws unless the handler clears the code, the failure was already taken by another thread,
    // or the stream is no longer current. Only in those cases is the -2 below returned.
    StreamEnded(generation, eeSend, error);
    return -2;
}

int TMwCustomWinSocket::ReceiveLength() {
    const auto [stream, generation] = Current();
    if (!stream)
        return 0;
    const int waiting = stream->Waiting();
    // A failure is only returned: unlike a failed send or receive, it raises no error event and
    // closes nothing.
    return waiting < 0 ? -2 : waiting;
}

int TMwCustomWinSocket::ReceiveBuf(void* buffer, int count) {
    const auto [stream, generation] = Current();
    if (!stream)
        return 0;
    int error = 0;
    const int got = stream->Receive(buffer, count, error);
    if (got == TSocketStream::kClosed)
        return 0; // closed on another thread meanwhile
    // Data and a read that would block both arm the next report. A result of 0 goes on to
    // StreamEnded, which with error 0 takes it as the peer's close.
    if (got > 0 || (got < 0 && error == 0)) {
        TLock lock(m_lock);
        if (generation == m_generation) {
            m_readArmed = true; // as the stack reports data again after a receive
            RearmLocked();
        }
        return got > 0 ? got : -1;
    }
    StreamEnded(generation, eeReceive, error);
    return got < 0 ? -1 : 0;
}

QByteArray TMwCustomWinSocket::LocalAddress() {
    const auto [stream, generation] = Current();
    return stream ? stream->LocalAddress() : QByteArray();
}

// ---- TMwClientSocket ----

TMwClientSocket::TMwClientSocket() : m_socket(std::make_shared<TMwClientWinSocket>()) {
    // Both callbacks hold a plain this. A posted report can keep the socket alive a little longer
    // than the component, so the destructor has to close the gate before this goes.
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
            // Set before the handler runs, so that OnConnect sees Active() as true; likewise
            // OnDisconnect sees false.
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
    // Detaching first also keeps the close below from raising OnDisconnect in a component that is
    // being destroyed.
    m_socket->DetachOwner(); // calls under way on other threads end first
    m_socket->Close(false);
}

// m_active is not set here: it follows the connect and disconnect events, so a non-blocking open
// can return before Active() is true.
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
    // Going from "Alpha" to "alpha" counts as no change: the old spelling stays, and nothing is
    // thrown even while active.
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
    // The styles follow the type and replace those set before: a blocking socket reports nothing
    // to the opening thread.
    m_socket->SetNotifyStyles(type == ctBlocking ? 0 : kAllNotifyStyles);
}
