/*
 * Ids that leave the full set raise the floor, so they stay heard.
 */
#include "PushLedger.h"

bool TPushLedger::Hear(qint64 id) {
    if (id <= m_floor || !m_recent.insert(id).second)
        return false;
    while (m_recent.size() > m_capacity)
        m_floor = m_recent.extract(m_recent.begin()).value();
    return true;
}
