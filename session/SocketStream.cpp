/*
 * Wraps one socket handle so that several threads can send, receive, wait and close on it.
 * Transfers and the close take the lock, while the waits work on a copy of the atomic handle and
 * compare it afterwards to notice a close.
 */
#include "SocketStream.h"

TSocketStream::TSocketStream(Tcp::THandle handle) : m_handle(handle) {}

TSocketStream::~TSocketStream() {
    Close(false);
}

int TSocketStream::Send(const void* buffer, int count, int& error) {
    TLock lock(m_lock);
    if (!IsOpen()) {
        error = 0;
        return kClosed;
    }
    return Tcp::Send(m_handle, buffer, count, error);
}

int TSocketStream::Receive(void* buffer, int count, int& error) {
    TLock lock(m_lock);
    if (!IsOpen()) {
        error = 0;
        return kClosed;
    }
    return Tcp::Receive(m_handle, buffer, count, error);
}

int TSocketStream::Waiting() {
    TLock lock(m_lock);
    return IsOpen() ? Tcp::Waiting(m_handle) : 0;
}

QByteArray TSocketStream::LocalAddress() {
    TLock lock(m_lock);
    return IsOpen() ? Tcp::LocalAddress(m_handle) : QByteArray();
}

TSocketStream::TReadiness TSocketStream::WaitReadable(int wakeHandle) {
    const Tcp::THandle handle = Handle();
    if (handle == Tcp::kNoHandle)
        return TReadiness::Closed;
    // A close on another thread shuts the handle's reading side down, which ends this wait.
    if (Tcp::Wait(handle, Tcp::TDirection::Read, {wakeHandle}, -1) == Tcp::TWaitResult::Woken)
        return TReadiness::Woken;
    // The shutdown in a close also ends the wait as readable, so only the changed handle tells the
    // two apart. A failed wait counts as Readable too, leaving the error to the next Receive.
    return Handle() == handle ? TReadiness::Readable : TReadiness::Closed;
}

bool TSocketStream::WaitWritable(int wakeHandle, int timeoutMs) {
    const Tcp::THandle handle = Handle();
    return handle != Tcp::kNoHandle &&
           Tcp::Wait(handle, Tcp::TDirection::Write, {wakeHandle}, timeoutMs) == Tcp::TWaitResult::Ready &&
           Handle() == handle;
}

bool TSocketStream::Close(bool hard) {
    TLock lock(m_lock);
    // The exchange hands the handle to one caller only; a later close, the destructor's included,
    // finds kNoHandle and returns false.
    const Tcp::THandle handle = m_handle.exchange(Tcp::kNoHandle);
    Tcp::Close(handle, hard);
    return handle != Tcp::kNoHandle;
}
