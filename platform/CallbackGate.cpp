/*
 * Keeps the thread id of every call inside, so that Close can tell other threads' calls from its
 * own. One mutex guards that list and the closed flag.
 */
#include "CallbackGate.h"

#include <algorithm>

bool TCallbackGate::Enter() {
    TLock lock(m_mutex);
    if (m_closed)
        return false;
    m_inside.push_back(std::this_thread::get_id());
    return true;
}

void TCallbackGate::Leave() {
    TLock lock(m_mutex);
    const auto self = std::find(m_inside.begin(), m_inside.end(), std::this_thread::get_id());
    // Nested calls on one thread have an entry each, so a Leave removes just one.
    if (self != m_inside.end())
        m_inside.erase(self);
    m_left.NotifyAll();
}

bool TCallbackGate::OthersInside() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(m_inside.begin(), m_inside.end(), [self](std::thread::id id) { return id != self; });
}

void TCallbackGate::Close() {
    TLock lock(m_mutex);
    m_closed = true;
    while (OthersInside())
        m_left.Wait(lock);
}

bool TCallbackGate::Closed() const {
    TLock lock(m_mutex);
    return m_closed;
}
