/*
 * Counts the node's connections and the bytes they hold, in all and per source address, and
 * refuses what would pass a limit. A connection enters through Admit as unauthenticated, may move
 * on once through Authenticated and ends in Leave. Each call needs the same peer address, since
 * Group turns it into the key of the shared counts.
 */
#include "NodeIntake.h"

#include <QHostAddress>

QByteArray TNodeIntake::Group(const QByteArray& address) {
    const QHostAddress host(QString::fromLatin1(address));
    if (host.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    bool mapped = false;
    // An IPv4 peer may show up in its IPv4-mapped IPv6 form. Those forms all lie in one /64 and
    // would share one entry, so each counts under its IPv4 address instead.
    const quint32 v4 = host.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString().toLatin1();
    Q_IPV6ADDR bytes = host.toIPv6Address();
    std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), 0);
    return QHostAddress(bytes).toString().toLatin1() + "/64";
}

const char* TNodeIntake::Admit(const QByteArray& peer) {
    const QByteArray address = Group(peer);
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
        // The lookup above made an entry if the address was new; dropping it keeps refused
        // addresses from growing the map.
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

void TNodeIntake::Authenticated(const QByteArray& peer) {
    --m_unauthenticated;
    if (const auto from = m_byAddress.find(Group(peer)); from != m_byAddress.end())
        --from->second.Unauthenticated;
}

void TNodeIntake::Leave(const QByteArray& peer, bool authenticated) {
    --m_connections;
    const auto from = m_byAddress.find(Group(peer));
    // The flag must match whether Authenticated ran for this connection, or the unauthenticated
    // counts drift.
    if (!authenticated) {
        --m_unauthenticated;
        if (from != m_byAddress.end())
            --from->second.Unauthenticated;
    }
    if (from != m_byAddress.end() && --from->second.Connections <= 0)
        m_byAddress.erase(from);
}

bool TNodeIntake::HoldFrameBytes(qint64 delta) {
    // Only growth is checked, so bytes can be given back even at the limit.
    if (delta > 0 && m_heldFrameBytes + delta > m_limits.PendingFrameBytes)
        return false;
    m_heldFrameBytes += delta;
    return true;
}

bool TNodeIntake::HoldOutputBytes(const QByteArray& peer, qint64 delta) {
    const auto from = m_byAddress.find(Group(peer));
    qint64* unread = from != m_byAddress.end() ? &from->second.Unread : nullptr;
    if (delta > 0 && (m_heldOutputBytes + delta > m_limits.OutputBytes ||
                      (unread && *unread + delta > m_limits.OutputBytesPerAddress)))
        return false;
    m_heldOutputBytes += delta;
    if (unread)
        *unread += delta;
    return true;
}
