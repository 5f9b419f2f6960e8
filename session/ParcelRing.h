// A fixed ring between threads: the connection's request ring (64) and
// response ring (512), the message receiver's queue (512). The ring owns what
// it holds; the taker owns what it takes. A full ring refuses (and so drops)
// what it is offered. Rings fed by a peer also have a byte budget: a ring that
// holds something refuses an item that would take it past its budget.
#pragma once

#include "Mutex.h"
#include "MwParcel.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

template <typename T> class TRing {
public:
    using TSizeOf = std::function<qint64(const T& item)>;

    explicit TRing(int slotCount, qint64 byteBudget = 0, TSizeOf sizeOf = {})
        : m_slots(size_t(slotCount)), m_byteBudget(byteBudget), m_sizeOf(std::move(sizeOf)) {}

    bool Put(T item) {
        const qint64 size = m_sizeOf ? m_sizeOf(item) : 0;
        {
            TLock lock(m_mutex);
            if (m_full || (m_byteBudget > 0 && !m_empty && m_bytes + size > m_byteBudget))
                return false;
            m_slots[m_write] = {std::move(item), size};
            m_write = (m_write + 1) % m_slots.size();
            m_bytes += size;
            m_empty = false;
            m_full = m_write == m_read;
        }
        m_changed.NotifyAll();
        return true;
    }

    std::optional<T> Take() {
        TLock lock(m_mutex);
        return TakeLocked();
    }

    // Waits until stopped() holds, or an item is there and ready() holds; takes it unless stopped.
    // Both conditions are read under the ring's lock; whoever changes them calls Notify afterwards.
    template <typename Stopped, typename Ready> std::optional<T> TakeWhen(Stopped stopped, Ready ready) {
        TLock lock(m_mutex);
        while (!stopped() && (m_empty || !ready()))
            m_changed.Wait(lock);
        if (stopped())
            return std::nullopt;
        return TakeLocked();
    }

    // Makes takers look at their conditions again.
    void Notify() {
        {
            TLock lock(m_mutex); // a taker between its test and its wait gets the news too
        }
        m_changed.NotifyAll();
    }

    // Empties the ring, dropping what it holds.
    void Reset() {
        TLock lock(m_mutex);
        for (TSlot& slot : m_slots)
            slot = TSlot();
        m_read = m_write = 0;
        m_bytes = 0;
        m_empty = true;
        m_full = false;
    }

    int Count() const {
        TLock lock(m_mutex);
        if (m_full)
            return int(m_slots.size());
        return int((m_write + m_slots.size() - m_read) % m_slots.size());
    }

    qint64 Bytes() const {
        TLock lock(m_mutex);
        return m_bytes;
    }

private:
    struct TSlot {
        T Item{};
        qint64 Size = 0;
    };

    std::optional<T> TakeLocked() REQUIRES(m_mutex) {
        if (m_empty)
            return std::nullopt;
        TSlot slot = std::move(m_slots[m_read]);
        m_slots[m_read] = TSlot();
        m_read = (m_read + 1) % m_slots.size();
        m_bytes -= slot.Size;
        m_full = false;
        m_empty = m_read == m_write;
        return std::optional<T>(std::move(slot.Item));
    }

    mutable TMutex m_mutex;
    TCondition m_changed;
    std::vector<TSlot> m_slots GUARDED_BY(m_mutex);
    size_t m_read GUARDED_BY(m_mutex) = 0;
    size_t m_write GUARDED_BY(m_mutex) = 0;
    qint64 m_bytes GUARDED_BY(m_mutex) = 0;
    bool m_empty GUARDED_BY(m_mutex) = true;
    bool m_full GUARDED_BY(m_mutex) = false;
    const qint64 m_byteBudget;
    const TSizeOf m_sizeOf;
};

using TParcelRing = TRing<std::unique_ptr<TMwParcel>>;

// A parcel of the session rings, with the serial of the session it belongs to: an answer that came in
// on it, or a request made for it (0: made while no session was open).
struct TSessionParcel {
    std::unique_ptr<TMwParcel> Parcel;
    uint64_t Session = 0;
};
using TSessionRing = TRing<TSessionParcel>;

// The memory a parcel holds, for rings with a byte budget.
inline qint64 ParcelBytes(const TMwParcel& parcel) {
    return TMwParcel::kDataOrigin + parcel.DataSize();
}

// A taken parcel, or none when the ring was empty.
inline std::unique_ptr<TMwParcel> TakenParcel(std::optional<std::unique_ptr<TMwParcel>> taken) {
    return taken ? std::move(*taken) : nullptr;
}
