// A fixed ring between threads: the connection's request ring (64) and
// response ring (512), the message receiver's queue (512). The ring owns what
// it holds; the taker owns what it takes. A full ring refuses (and so drops)
// what it is offered.
#pragma once

#include "MwParcel.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

template <typename T> class TRing {
public:
    explicit TRing(int slotCount) : m_slots(size_t(slotCount)) {}

    bool Put(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_full)
                return false;
            m_slots[m_write] = std::move(item);
            m_write = (m_write + 1) % m_slots.size();
            m_empty = false;
            m_full = m_write == m_read;
        }
        m_wake.notify_one();
        return true;
    }

    std::optional<T> Take() {
        std::lock_guard lock(m_mutex);
        return TakeLocked();
    }

    // Takes an item, waiting at most milliseconds for one to arrive.
    std::optional<T> TakeWaiting(int milliseconds) {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !m_empty || m_woken; });
        m_woken = false;
        return TakeLocked();
    }

    // Ends a wait in TakeWaiting at once (the taker is being stopped).
    void Wake() {
        {
            std::lock_guard lock(m_mutex);
            m_woken = true;
        }
        m_wake.notify_all();
    }

    // Empties the ring, dropping what it holds.
    void Reset() {
        std::lock_guard lock(m_mutex);
        for (auto& slot : m_slots)
            slot = T();
        m_read = m_write = 0;
        m_empty = true;
        m_full = false;
    }

    int Count() const {
        std::lock_guard lock(m_mutex);
        if (m_full)
            return int(m_slots.size());
        return int((m_write + m_slots.size() - m_read) % m_slots.size());
    }

private:
    std::optional<T> TakeLocked() {
        if (m_empty)
            return std::nullopt;
        std::optional<T> item(std::move(m_slots[m_read]));
        m_slots[m_read] = T();
        m_read = (m_read + 1) % m_slots.size();
        m_full = false;
        m_empty = m_read == m_write;
        return item;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<T> m_slots;
    size_t m_read = 0, m_write = 0;
    bool m_empty = true, m_full = false, m_woken = false;
};

using TParcelRing = TRing<std::unique_ptr<TMwParcel>>;

// A taken parcel, or none when the ring was empty.
inline std::unique_ptr<TMwParcel> TakenParcel(std::optional<std::unique_ptr<TMwParcel>> taken) {
    return taken ? std::move(*taken) : nullptr;
}
