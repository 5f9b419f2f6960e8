// The connecting half of the client socket: the name lookup (in the background for a non-blocking
// socket, reported back to the opening thread's event loop), the service's port and the connect
// call. Once connected, the socket is an open stream (MwSocket.cpp) and nothing here runs again
// until it is opened anew.
#include "MwSocket.h"

#include "ThreadMailbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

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

} // namespace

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
                Fail(generation, eeLookup, error, "gethostbyname");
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
        Fail(generation, eeLookup, 1110, nullptr, "No address specified");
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
    uint16_t peerPort = htons(uint16_t(port));
    if (!service.isEmpty()) {
        // Service names come from the local services database: answered at once.
        servent entry{}, *found = nullptr;
        char buffer[1024];
        if (getservbyname_r(service.constData(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
            Fail(generation, eeLookup, ENOENT, "WSAASyncGetServByName");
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
        Fail(generation, eeConnect, errno, "connect");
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
