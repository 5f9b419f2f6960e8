// The connecting half of the client socket: the name lookup (in the background for a non-blocking
// socket, reported back to the opening thread's event loop), the service's port and the connect
// call on the socket's stream. Once connected, the stream is all there is (SocketStream.h) and
// nothing here runs again until the socket is opened anew.
#include "MwSocket.h"

#include "ThreadMailbox.h"

#include <cerrno>
#include <thread>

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
        int error;
        const Tcp::THandle handle = Tcp::Create(error);
        if (handle == Tcp::kNoHandle)
            throw ESocketError("Can't create new socket");
        m_stream = std::make_shared<TSocketStream>(handle);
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
            if (!Tcp::LookUp(host, peer, error)) {
                Fail(generation, eeLookup, error, "gethostbyname");
                return;
            }
        } else if (!address.isEmpty()) {
            peer = Tcp::DottedAddress(address);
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
            if (!Tcp::LookUp(host, resolved, error))
                resolved = 0;
            mailbox->Post([self, generation, error, resolved, service, port] {
                if (const auto socket = std::static_pointer_cast<TMwClientWinSocket>(self.lock()))
                    Reporting([&] { socket->LookupDone(generation, error, resolved, service, port); });
            });
        }).detach();
        return;
    }
    if (address.isEmpty()) {
        Fail(generation, eeLookup, 1110, nullptr, "No address specified");
        return;
    }
    {
        TLock lock(m_lock);
        m_peerAddress = Tcp::DottedAddress(address);
    }
    ConnectStage(generation, service, port);
}

void TMwClientWinSocket::LookupDone(uint64_t generation, int errorCode, uint32_t address, const QByteArray& service,
                                    int port) {
    if (!IsCurrent(generation))
        return; // cancelled: the socket was closed or opened again meanwhile
    if (errorCode != 0) {
        Fail(generation, eeLookup, errorCode, "ASync Lookup");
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
    uint16_t peerPort = Tcp::NetworkPort(port);
    if (!service.isEmpty()) {
        // Service names come from the local services database: answered at once.
        if (!Tcp::ServicePort(service, peerPort)) {
            Fail(generation, eeLookup, ENOENT, "WSAASyncGetServByName");
            return;
        }
    }
    const bool blocking = ClientType == ctBlocking;
    Tcp::THandle handle;
    uint32_t peerAddress;
    {
        TLock lock(m_lock);
        if (generation != m_generation || !m_stream)
            return;
        handle = m_stream->Handle();
        m_peerPort = peerPort;
        peerAddress = m_peerAddress;
        Tcp::SetNonBlocking(handle, !blocking);
        Tcp::SetNoDelay(handle);
    }
    Raise(seConnecting);
    // A blocking socket waits here for the connection, with no lock held. A close meanwhile (another
    // thread's) shuts the handle down, which ends the wait.
    if (const int error = Tcp::Connect(handle, peerAddress, peerPort); error != 0 && error != EINPROGRESS) {
        Fail(generation, eeConnect, error, "connect");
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
