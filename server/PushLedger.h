// The pushes of the cluster a node has heard, by their id in the cluster's
// table. A notice and the catching up after a lost listening connection may
// bring the same push twice, and ids arrive out of order (they are given at
// insert and heard at commit): the ledger lets each through once. It keeps
// the most recent ids; those at or below its floor all count as heard.
#pragma once

#include <QtGlobal>
#include <cstddef>
#include <set>

class TPushLedger {
public:
    explicit TPushLedger(qint64 floor = 0, std::size_t capacity = 1024) : m_floor(floor), m_capacity(capacity) {}

    // True the first time an id is heard.
    bool Hear(qint64 id);
    // Pushes with a larger id may not have been heard yet,
    qint64 Floor() const { return m_floor; }
    // unless they are among these.
    const std::set<qint64>& Recent() const { return m_recent; }

private:
    qint64 m_floor;
    std::size_t m_capacity;
    std::set<qint64> m_recent; // heard, above the floor
};
