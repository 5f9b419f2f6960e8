#include "NodeIntake.h"

bool TNodeIntake::Admit(const QByteArray& address) {
    int& connections = m_connectionsByAddress[address];
    if (connections >= m_limits.ConnectionsPerAddress) {
        Refuse(MwRefusal::AddressLimit);
        if (connections == 0)
            m_connectionsByAddress.erase(address);
        return false;
    }
    if (m_unauthenticated >= m_limits.UnauthenticatedConnections) {
        Refuse(MwRefusal::UnauthenticatedLimit);
        if (connections == 0)
            m_connectionsByAddress.erase(address);
        return false;
    }
    ++connections;
    ++m_unauthenticated;
    return true;
}

void TNodeIntake::Leave(const QByteArray& address, bool authenticated) {
    if (!authenticated)
        --m_unauthenticated;
    const auto entry = m_connectionsByAddress.find(address);
    if (entry != m_connectionsByAddress.end() && --entry->second <= 0)
        m_connectionsByAddress.erase(entry);
}

bool TNodeIntake::HoldFrameBytes(qint64 delta) {
    if (delta > 0 && m_heldFrameBytes + delta > m_limits.PendingFrameBytes)
        return false;
    m_heldFrameBytes += delta;
    return true;
}
