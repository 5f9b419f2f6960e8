// The operating system's TCP calls that the middleware's client sockets make:
// IPv4 streams, as the wire's addresses are. Handles are plain descriptors
// (kNoHandle for none) and failures are the system's error numbers, so a port
// to another system rewrites this unit and the reactor beside it, and nothing
// above them.
#pragma once

#include <QByteArray>
#include <QtEndian>
#include <cstdint>
#include <initializer_list>

namespace Tcp {

using THandle = int;
inline constexpr THandle kNoHandle = -1;

// A new stream socket, not inherited by child processes; kNoHandle (and error) when none can be had.
THandle Create(int& error);
// Resets (hard) or drains the connection, wakes the threads that wait on it, and frees the handle.
void Close(THandle handle, bool hard);

void SetNonBlocking(THandle handle, bool nonBlocking);
void SetNoDelay(THandle handle);
// Blocking sends and receives give up after seconds.
void SetTimeouts(THandle handle, int seconds);
// A close resets the connection, however the handle comes to be closed (also when the process ends).
void SetResetOnClose(THandle handle);

// The first IPv4 address of a name, in network order; false (and error) when there is none.
bool LookUp(const QByteArray& host, uint32_t& address, int& error);
// A dotted address in network order; the all-ones address when the text is not one.
uint32_t DottedAddress(const QByteArray& text);
// A dotted address in network order; false when the text is not one.
bool ParseDotted(const QByteArray& text, uint32_t& address);
// The port of a "tcp" service of the local services database, in network order.
bool ServicePort(const QByteArray& name, uint16_t& port);

// A port as the calls below take it.
inline uint16_t NetworkPort(int port) {
    return qToBigEndian(uint16_t(port));
}
// Starts (non-blocking handle) or makes (blocking) the connection: 0, EINPROGRESS, or the failure.
int Connect(THandle handle, uint32_t address, uint16_t port);
// The failure a finished connect or a broken connection left on the handle; 0 for none.
int PendingError(THandle handle);

// Bytes sent or read without waiting. -1 with error 0: it would have to wait; -1 with error set: the
// failure. A receive of 0 bytes means that the peer has closed.
int Send(THandle handle, const void* buffer, int count, int& error);
int Receive(THandle handle, void* buffer, int count, int& error);
// Bytes waiting to be read; -1 when the system cannot say.
int Waiting(THandle handle);

enum class TDirection { Read, Write };
enum class TWaitResult { Ready, Woken, TimedOut };
// Waits until the handle can be read (or the peer closed) or written (or it failed), one of the wake
// handles has become readable (that comes first), or timeoutMs passed (-1: no limit). A close on
// another thread ends a read wait, and a graceful one a write wait too.
TWaitResult Wait(THandle handle, TDirection direction, std::initializer_list<int> wakeHandles, int timeoutMs);

// The local dotted address of a connected handle; empty when it has none.
QByteArray LocalAddress(THandle handle);
// The system's text for an error number.
QByteArray ErrorText(int error);

} // namespace Tcp
