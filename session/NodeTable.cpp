#include "NodeTable.h"

#include "MwProtocol.h"
#include "SessionDiagnostics.h"

// A day back is 86400 seconds, so an age test such as the 180-second one below passes without a
// special case for nodes never resolved.
SteadyClock::TimePoint NeverResolved() {
    return SteadyClock::Now() - std::chrono::hours(24);
}

int TNodeTable::IndexOf(const QByteArray& nodeId) const {
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].NodeId.compare(nodeId, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

// A full table keeps the nodes it has and refuses the new one. The result matters to
// StoreResolved, which takes the last entry as the new one and would otherwise overwrite another
// node.
bool TNodeTable::Append(TNodeAddressRecord record) {
    if (m_nodes.size() >= kMaxNodes) {
        Count(TSessionCounter::NodeTableFull);
        qCInfo(lcSession, "node table full: %s refused", record.NodeId.constData());
        return false;
    }
    m_nodes.push_back(std::move(record));
    return true;
}

// Adds and updates only: nodes that the list does not name stay in the table.
void TNodeTable::MergeNodeList(const QByteArray& nodeList, const QByteArray& portList) {
    qsizetype unread = 0;
    // Read before the lock is taken, so a long list does not hold up those who look up nodes.
    const std::vector<TNodeListEntry> listed = ReadNodeLists(nodeList, portList, &unread);
    if (unread > 0) {
        Count(TSessionCounter::ListLinesDropped, uint64_t(unread));
        qCInfo(lcSession, "node list: %lld lines beyond the %lld read are dropped", qlonglong(unread),
               qlonglong(kMaxListLines));
    }
    TLock lock(m_mutex);
    for (const TNodeListEntry& node : listed) {
        const int index = IndexOf(node.NodeId);
        if (index < 0) {
            TNodeAddressRecord record;
            static_cast<TNodeListEntry&>(record) = node;
            record.ResolvedTime = NeverResolved();
            Append(std::move(record));
            continue;
        }
        TNodeAddressRecord& entry = m_nodes[size_t(index)];
        const QByteArray id = entry.NodeId, address = entry.NodeAddress;
        // Assigns only the listed part, so the resolved address and time survive. It overwrites
        // the id and address as well, which is why both were copied first.
        static_cast<TNodeListEntry&>(entry) = node;
        entry.NodeId = id; // found ignoring case: the id stays as first written
        if (address.compare(node.NodeAddress, Qt::CaseInsensitive) != 0) {
            entry.ResolvedAddress = "0.0.0.0"; // a new address: what was resolved of the old one is gone
            entry.ResolvedTime = NeverResolved();
        } else {
            // The two differ in case at most, so the earlier spelling stays and what was resolved
            // remains valid.
            entry.NodeAddress = address;
        }
    }
}

void TNodeTable::ApplyNodePush(int responseId, const TMwParcel& push) {
    // A lambda, so the full record is read only in the cases that need it; a removal, for one,
    // needs just the id.
    auto pushed = [&push] {
        TNodeAddressRecord record;
        record.NodeId = push.GetCipherString(MwField::NodeId);
        record.NodeName = push.GetCipherString(MwField::NodeName);
        record.NodeAddress = push.GetCipherString(MwField::NodeAddress);
        record.NodeType = push.GetInteger(MwField::NodeType);
        record.MsgPort = push.GetInteger(MwField::NodeMsgPort);
        record.TaskPort = push.GetInteger(MwField::NodeTaskPort);
        record.WebPort = push.GetInteger(MwField::NodeWebPort);
        record.WsPort = push.GetInteger(MwField::NodeWsPort);
        record.ResolvedTime = NeverResolved();
        return record;
    };
    TLock lock(m_mutex);
    switch (responseId) {
    case MwResponse::NodeRegistered:
        Append(pushed());
        break;
    case MwResponse::NodeUpdated: {
        // Searched by the old id because the push may rename the node: going from A to B, the
        // entry is found as A and then written as B.
        const int index = IndexOf(push.GetCipherString(MwField::OldNodeId));
        if (index < 0)
            break;
        TNodeAddressRecord& entry = m_nodes[size_t(index)];
        TNodeAddressRecord record = pushed();
        // The push says nothing of what was resolved. Without these two lines the update would
        // reset it.
        record.ResolvedAddress = entry.ResolvedAddress;
        record.ResolvedTime = entry.ResolvedTime;
        entry = std::move(record);
        break;
    }
    case MwResponse::NodeRemoved: {
        const int index = IndexOf(push.GetCipherString(MwField::NodeId));
        if (index >= 0)
            m_nodes.erase(m_nodes.begin() + index);
        break;
    }
    case MwResponse::RootNodeDropped:
        std::erase_if(m_nodes, [](const TNodeAddressRecord& entry) {
            const bool unknown = entry.NodeAddress.isEmpty() || entry.NodeAddress == "0.0.0.0";
            // Of the nodes without an address, one resolved 200 seconds ago goes and one resolved
            // 100 seconds ago stays; one never resolved counts as a day old and goes. A node with
            // an address stays whatever its age.
            return unknown && SteadyClock::RoundedSecondsSince(entry.ResolvedTime) > 180;
        });
        break;
    case MwResponse::NodeOffline: {
        const int index = IndexOf(push.GetCipherString(MwField::OfflineNodeId));
        if (index >= 0) {
            // The node stays listed with its address and ports; only what was resolved is
            // forgotten.
            m_nodes[size_t(index)].ResolvedAddress = "0.0.0.0";
            m_nodes[size_t(index)].ResolvedTime = NeverResolved();
        }
        break;
    }
    default:
        break;
    }
}

void TNodeTable::Clear() {
    TLock lock(m_mutex);
    m_nodes.clear();
}

std::optional<TNodeAddressRecord> TNodeTable::Find(const QByteArray& nodeId) const {
    TLock lock(m_mutex);
    const int index = IndexOf(nodeId);
    if (index < 0)
        return std::nullopt;
    return m_nodes[size_t(index)];
}

void TNodeTable::StoreResolved(const QByteArray& nodeId, const QByteArray& address, int msgPort, int taskPort,
                               int webPort, int wsPort) {
    TLock lock(m_mutex);
    // Searched afresh, since the table may have changed after the caller's own lookup.
    int index = IndexOf(nodeId);
    if (index < 0) {
        TNodeAddressRecord record;
        record.NodeId = nodeId;
        if (!Append(std::move(record)))
            return;
        index = int(m_nodes.size()) - 1;
    }
    TNodeAddressRecord& entry = m_nodes[size_t(index)];
    // The answer's address goes beside the listed NodeAddress, which is left alone, while its
    // ports replace the listed ones.
    entry.ResolvedAddress = address;
    entry.MsgPort = msgPort;
    entry.TaskPort = taskPort;
    entry.WebPort = webPort;
    entry.WsPort = wsPort;
    entry.ResolvedTime = SteadyClock::Now();
}

std::vector<TNodeAddressRecord> TNodeTable::Snapshot() const {
    TLock lock(m_mutex);
    return m_nodes;
}
