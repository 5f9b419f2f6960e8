#include "NodeTable.h"

#include <QList>

namespace {

// The CR-terminated lines of a list; a last line without its CR is not read.
QList<QByteArray> TerminatedLines(const QByteArray& list) {
    QList<QByteArray> lines = list.split('\r');
    lines.removeLast(); // what follows the last CR (nothing, or an unterminated line)
    return lines;
}

int Decimal(const QByteArray& text) {
    return text.trimmed().toInt();
}

int64_t RoundedSecondsSince(std::chrono::system_clock::time_point then) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - then);
    return (ms.count() + 500) / 1000;
}

} // namespace

std::chrono::system_clock::time_point NeverResolved() {
    return std::chrono::system_clock::now() - std::chrono::hours(24);
}

int TNodeTable::IndexOf(const QByteArray& nodeId) const {
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].NodeId.compare(nodeId, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

void TNodeTable::MergeNodeList(const QByteArray& nodeList, const QByteArray& portList) {
    if (!nodeList.contains('\r'))
        return;
    const QList<QByteArray> nodes = TerminatedLines(nodeList);
    const QList<QByteArray> ports = TerminatedLines(portList);
    std::lock_guard lock(m_mutex);
    for (qsizetype k = 0; k < nodes.size(); ++k) {
        const QList<QByteArray> fields = nodes[k].split('\t');
        if (fields.size() < 6)
            continue; // a malformed line is passed over
        TNodeAddressRecord record;
        record.NodeId = fields[0];
        record.NodeName = fields[1];
        record.NodeType = Decimal(fields[2]);
        record.NodeAddress = fields[3];
        record.MsgPort = Decimal(fields[4]);
        record.TaskPort = Decimal(fields[5]);
        if (!portList.isEmpty() && k < ports.size()) {
            const QList<QByteArray> webPorts = ports[k].split('\t');
            record.WebPort = Decimal(webPorts.value(0));
            record.WsPort = Decimal(webPorts.value(1));
        }
        const int index = IndexOf(record.NodeId);
        if (index < 0) {
            record.ResolvedTime = NeverResolved();
            m_nodes.push_back(std::move(record));
            continue;
        }
        TNodeAddressRecord& entry = m_nodes[size_t(index)];
        entry.NodeName = record.NodeName;
        entry.NodeType = record.NodeType;
        entry.MsgPort = record.MsgPort;
        entry.TaskPort = record.TaskPort;
        entry.WebPort = record.WebPort;
        entry.WsPort = record.WsPort;
        if (entry.NodeAddress.compare(record.NodeAddress, Qt::CaseInsensitive) != 0) {
            entry.NodeAddress = record.NodeAddress;
            entry.ResolvedAddress = "0.0.0.0";
            entry.ResolvedTime = NeverResolved();
        }
    }
}

void TNodeTable::ApplyNodePush(int responseId, const TMwParcel& push) {
    auto pushed = [&push] {
        TNodeAddressRecord record;
        record.NodeId = push.GetCipherString("NodeId");
        record.NodeName = push.GetCipherString("NodeName");
        record.NodeAddress = push.GetCipherString("NodeAddress");
        record.NodeType = push.GetInteger("NodeType");
        record.MsgPort = push.GetInteger("NodeMsgPort");
        record.TaskPort = push.GetInteger("NodeTaskPort");
        record.WebPort = push.GetInteger("NodeWebPort");
        record.WsPort = push.GetInteger("NodeWsPort");
        record.ResolvedTime = NeverResolved();
        return record;
    };
    std::lock_guard lock(m_mutex);
    switch (responseId) {
    case 6:
        m_nodes.push_back(pushed());
        break;
    case 7: {
        const int index = IndexOf(push.GetCipherString("OldNodeId"));
        if (index < 0)
            break;
        TNodeAddressRecord& entry = m_nodes[size_t(index)];
        TNodeAddressRecord record = pushed();
        record.ResolvedAddress = entry.ResolvedAddress;
        record.ResolvedTime = entry.ResolvedTime;
        entry = std::move(record);
        break;
    }
    case 8: {
        const int index = IndexOf(push.GetCipherString("NodeId"));
        if (index >= 0)
            m_nodes.erase(m_nodes.begin() + index);
        break;
    }
    case 9:
        std::erase_if(m_nodes, [](const TNodeAddressRecord& entry) {
            const bool unknown = entry.NodeAddress.isEmpty() || entry.NodeAddress == "0.0.0.0";
            return unknown && RoundedSecondsSince(entry.ResolvedTime) > 180;
        });
        break;
    case 10: {
        const int index = IndexOf(push.GetCipherString("OfflineNodeId"));
        if (index >= 0) {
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
    std::lock_guard lock(m_mutex);
    m_nodes.clear();
}

std::optional<TNodeAddressRecord> TNodeTable::Find(const QByteArray& nodeId) const {
    std::lock_guard lock(m_mutex);
    const int index = IndexOf(nodeId);
    if (index < 0)
        return std::nullopt;
    return m_nodes[size_t(index)];
}

void TNodeTable::StoreResolved(const QByteArray& nodeId, const QByteArray& address, int msgPort, int taskPort,
                               int webPort, int wsPort) {
    std::lock_guard lock(m_mutex);
    int index = IndexOf(nodeId);
    if (index < 0) {
        TNodeAddressRecord record;
        record.NodeId = nodeId;
        m_nodes.push_back(std::move(record));
        index = int(m_nodes.size()) - 1;
    }
    TNodeAddressRecord& entry = m_nodes[size_t(index)];
    entry.ResolvedAddress = address;
    entry.MsgPort = msgPort;
    entry.TaskPort = taskPort;
    entry.WebPort = webPort;
    entry.WsPort = wsPort;
    entry.ResolvedTime = std::chrono::system_clock::now();
}

std::vector<TNodeAddressRecord> TNodeTable::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_nodes;
}
