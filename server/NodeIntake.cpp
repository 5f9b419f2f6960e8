#include "NodeIntake.h"

const char* TNodeIntake::Admit(const QByteArray& address) {
    const char* refusal = nullptr;
    TFromAddress& from = m_byAddress[address];
    if (m_connections >= m_maxConnections)
        refusal = MwRefusal::DescriptorLimit;
    else if (from.Connections >= m_limits.ConnectionsPerAddress)
        refusal = MwRefusal::AddressLimit;
    else if (m_unauthenticated >= m_limits.UnauthenticatedConnections ||
             from.Unauthenticated >= m_limits.UnauthenticatedPerAddress)
        refusal = MwRefusal::UnauthenticatedLimit;
    if (refusal) {
        Refuse(refusal);
        if (from.Connections == 0)
            m_byAddress.erase(address);
        return refusal;
    }
    ++from.Connections;
    ++from.Unauthenticated;
    ++m_connections;
    ++m_unauthenticated;
    return nullptr;
}

void TNodeIntake::Authenticated(const QByteArray& address) {
    --m_unauthenticated;
    if (const auto from = m_byAddress.find(address); from != m_byAddress.end())
        --from->second.Unauthenticated;
}

void TNodeIntake::Leave(const QByteArray& address, bool authenticated) {
    --m_connections;
    const auto from = m_byAddress.find(address);
    if (!authenticated) {
        --m_unauthenticated;
        if (from != m_byAddress.end())
            --from->second.Unauthenticated;
    }
    if (from != m_byAddress.end() && --from->second.Connections <= 0)
        m_byAddress.erase(from);
}

bool TNodeIntake::HoldFrameBytes(qint64 delta) {
    if (delta > 0 && m_heldFrameBytes + delta > m_limits.PendingFrameBytes)
        return false;
    m_heldFrameBytes += delta;
    return true;
}

bool TNodeIntake::HoldOutputBytes(qint64 delta) {
    if (delta > 0 && m_heldOutputBytes + delta > m_limits.OutputBytes)
        return false;
    m_heldOutputBytes += delta;
    return true;
}
