/*
 * Wraps the system's IPv4 socket calls in functions that keep no state of their own and work on
 * the descriptor they are given. A client creates a handle, finds an address, connects, and then
 * uses Wait between calls of Send and Receive, which do not block even on a blocking handle.
 * Addresses and ports stay in network order all the way through.
 */
#include "TcpSocket.h"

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
#include <unistd.h>

namespace Tcp {

namespace {

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

THandle Create(int& error) {
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    error = handle < 0 ? errno : 0;
    return handle < 0 ? kNoHandle : handle;
}

void Close(THandle handle, bool hard) {
    if (handle == kNoHandle)
        return;
    if (hard)
        SetResetOnClose(handle);
    else {
        // Lingering off undoes an earlier SetResetOnClose, so that data still queued goes out in
        // the background after the close.
        const linger drain{0, 0};
        setsockopt(handle, SOL_SOCKET, SO_LINGER, &drain, sizeof drain);
    }
    // Threads waiting on the handle wake now; a hard close sends nothing before the reset.
    shutdown(handle, hard ? SHUT_RD : SHUT_RDWR);
    ::close(handle);
}

void SetNonBlocking(THandle handle, bool nonBlocking) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = fcntl(handle, F_GETFL);
    fcntl(handle, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void SetNoDelay(THandle handle) {
    const int one = 1;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetResetOnClose(THandle handle) {
    // Lingering on with a time of 0 makes close discard unsent data and reset the connection.
    const linger reset{1, 0};
    setsockopt(handle, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void SetTimeouts(THandle handle, int seconds) {
    const timeval timeout{seconds, 0};
    setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

bool LookUp(const QByteArray& host, uint32_t& address, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.constData(), nullptr, &hints, &result);
    // getaddrinfo returns codes of its own, and only EAI_SYSTEM leaves the reason in errno; other
    // failures become EHOSTUNREACH so that callers still get a system error number.
    const bool found = rc == 0 && result;
    if (found)
        address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    else
        error = rc == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
    if (result)
        freeaddrinfo(result);
    return found;
}

uint32_t DottedAddress(const QByteArray& text) {
    return inet_addr(text.constData());
}

bool ParseDotted(const QByteArray& text, uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.constData(), &parsed) != 1)
        return false;
    address = parsed.s_addr;
    return true;
}

bool ServicePort(const QByteArray& name, uint16_t& port) {
    servent entry{}, *found = nullptr;
    char buffer[1024];
    if (getservbyname_r(name.constData(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    // s_port is already in network order, so it goes to Connect without NetworkPort.
    port = uint16_t(found->s_port);
    return true;
}

// After EINPROGRESS the attempt goes on by itself: Wait for Write until Ready, then PendingError
// tells how it ended.
int Connect(THandle handle, uint32_t address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = port;
    return ::connect(handle, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 ? 0 : errno;
}

// Reading SO_ERROR also clears it, so a second call gives 0 unless a new failure has come.
int PendingError(THandle handle) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

int Send(THandle handle, const void* buffer, int count, int& error) {
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process. Fewer bytes than count may be taken, so the caller sends
    // the rest itself.
    const ssize_t sent = ::send(handle, buffer, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    error = sent < 0 && !WouldBlock(errno) ? errno : 0;
    return sent < 0 ? -1 : int(sent);
}

int Receive(THandle handle, void* buffer, int count, int& error) {
    const ssize_t got = ::recv(handle, buffer, size_t(count), MSG_DONTWAIT);
    error = got < 0 && !WouldBlock(errno) ? errno : 0;
    return got < 0 ? -1 : int(got);
}

int Waiting(THandle handle) {
    int waiting = 0;
    return ioctl(handle, FIONREAD, &waiting) == 0 ? waiting : -1;
}

TWaitResult Wait(THandle handle, TDirection direction, std::initializer_list<int> wakeHandles, int timeoutMs) {
    // The peer's close counts as readable. A write wait does not ask for it: a peer that only stopped
    // sending would make it return at once, again and again, while there is no room to write.
    // Failures and hang-ups end either wait.
    const short events = direction == TDirection::Read ? short(POLLIN | POLLRDHUP) : short(POLLOUT);
    // Room for the handle and three wake handles; more are left out, and negative ones take no
    // place.
    pollfd fds[4] = {{handle, events, 0}};
    nfds_t count = 1;
    for (const int wake : wakeHandles)
        if (wake >= 0 && count < std::size(fds))
            fds[count++] = {wake, POLLIN, 0};
    int ready;
    // A signal does not end the wait: poll starts again with the full timeoutMs.
    while ((ready = ::poll(fds, count, timeoutMs)) < 0 && errno == EINTR) {
    }
    for (nfds_t i = 1; i < count; ++i)
        if (fds[i].revents & POLLIN)
            return TWaitResult::Woken;
    // Any bit counts, because poll reports POLLERR and POLLHUP without being asked; the next call
    // on the handle then shows the failure.
    return ready > 0 && fds[0].revents != 0 ? TWaitResult::Ready : TWaitResult::TimedOut;
}

QByteArray LocalAddress(THandle handle) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

QByteArray ErrorText(int error) {
    return std::strerror(error);
}

} // namespace Tcp
