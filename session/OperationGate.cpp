/*
 * Keeps the owner of the gate as a thread id under m_mutex, where a default-constructed id means
 * free. TryEnter claims it, Leave frees it and lets go of the abort signal, and CallOff marks and
 * signals whoever holds it. Leave does not check its caller, so only the thread that got Entered
 * may call it.
 */
#include "OperationGate.h"

#include <system_error>

TOperationGate::TEntry TOperationGate::TryEnter() {
    const std::thread::id self = std::this_thread::get_id();
    {
        TLock lock(m_mutex);
        if (m_owner == self)
            return TEntry::Nested;
        if (m_owner != std::thread::id())
            return TEntry::Busy;
    }
    std::shared_ptr<TAbortSignal> abort;
    try {
        abort = std::make_shared<TAbortSignal>();
    } catch (const std::system_error&) {
        // Without a descriptor the call cannot be called off in its addressing exchange; it still runs.
    }
    TLock lock(m_mutex);
    // Tested again because the lock was released while the signal was made: another thread may
    // have entered since.
    if (m_owner != std::thread::id())
        return TEntry::Busy;
    m_owner = self;
    m_calledOff = false;
    m_abort = std::move(abort);
    return TEntry::Entered;
}

void TOperationGate::Leave() {
    TLock lock(m_mutex);
    m_owner = std::thread::id();
    m_abort.reset();
}

bool TOperationGate::Held() const {
    TLock lock(m_mutex);
    return m_owner != std::thread::id();
}

void TOperationGate::CallOff() {
    std::shared_ptr<TAbortSignal> abort;
    {
        TLock lock(m_mutex);
        if (m_owner == std::thread::id())
            return;
        m_calledOff = true;
        // The copy keeps the signal alive for the Raise below, even if Leave drops the gate's own
        // first.
        abort = m_abort;
    }
    if (abort)
        abort->Raise();
}

bool TOperationGate::CalledOff() const {
    TLock lock(m_mutex);
    return m_calledOff;
}

std::shared_ptr<TAbortSignal> TOperationGate::Abort() const {
    TLock lock(m_mutex);
    return m_abort;
}
