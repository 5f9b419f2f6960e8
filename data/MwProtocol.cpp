#include "MwProtocol.h"

#include <QList>

TResponseRoute RouteOf(int32_t responseId) {
    switch (responseId) {
    case MwResponse::Login:
        return TResponseRoute::LoginAnswer;
    case MwResponse::Heartbeat:
        return TResponseRoute::HeartbeatAnswer;
    case MwResponse::Logout:
        return TResponseRoute::LogoutAnswer;
    case MwResponse::OneUser:
    case MwResponse::MultiUser:
    case MwResponse::AllConnections:
    case MwResponse::OneConnection:
    case MwResponse::IntPropConnections:
    case MwResponse::StrPropConnections:
    case MwResponse::RoleIdConnections:
        return TResponseRoute::FromUser;
    case MwResponse::Callback:
        return TResponseRoute::FromPlugin;
    case MwResponse::NodeRegistered:
    case MwResponse::NodeUpdated:
    case MwResponse::NodeRemoved:
    case MwResponse::RootNodeDropped:
    case MwResponse::NodeOffline:
        return TResponseRoute::NodePush;
    case MwResponse::RootNodeConnected:
    case 13:
    case 14:
    case MwResponse::UserGroupUpdated:
    case MwResponse::UserGroupRemoved:
    case MwResponse::GroupMemberJoin:
    case MwResponse::GroupMemberQuit:
        return TResponseRoute::System;
    case 19:
    case MwResponse::UserGroupMessage:
        return TResponseRoute::SystemRpc;
    case MwResponse::UserSupplanted:
        return TResponseRoute::Supplanted;
    case MwResponse::LoadAnswer:
        return TResponseRoute::LoadAnswer;
    case MwResponse::Welcome:
        return TResponseRoute::Welcome;
    default:
        return TResponseRoute::Unknown;
    }
}

namespace {

// The CR-terminated lines of a list; what follows the last CR (nothing, or an unterminated line) is not read.
QList<QByteArray> TerminatedLines(const QByteArray& list) {
    QList<QByteArray> lines = list.split('\r');
    lines.removeLast();
    return lines;
}

int Decimal(const QByteArray& text) {
    return text.trimmed().toInt();
}

} // namespace

void WriteNodeLists(const std::vector<TNodeListEntry>& nodes, QByteArray& nodeList, QByteArray& portList) {
    nodeList.clear();
    portList.clear();
    for (const TNodeListEntry& node : nodes) {
        nodeList += node.NodeId + '\t' + node.NodeName + '\t' + QByteArray::number(node.NodeType) + '\t' +
                    node.NodeAddress + '\t' + QByteArray::number(node.MsgPort) + '\t' +
                    QByteArray::number(node.TaskPort) + '\r';
        portList += QByteArray::number(node.WebPort) + '\t' + QByteArray::number(node.WsPort) + '\r';
    }
}

std::vector<TNodeListEntry> ReadNodeLists(const QByteArray& nodeList, const QByteArray& portList) {
    std::vector<TNodeListEntry> nodes;
    if (!nodeList.contains('\r'))
        return nodes;
    const QList<QByteArray> lines = TerminatedLines(nodeList);
    const QList<QByteArray> ports = TerminatedLines(portList);
    for (qsizetype k = 0; k < lines.size(); ++k) {
        const QList<QByteArray> fields = lines[k].split('\t');
        if (fields.size() < 6)
            continue;
        TNodeListEntry node;
        node.NodeId = fields[0];
        node.NodeName = fields[1];
        node.NodeType = Decimal(fields[2]);
        node.NodeAddress = fields[3];
        node.MsgPort = Decimal(fields[4]);
        node.TaskPort = Decimal(fields[5]);
        if (!portList.isEmpty() && k < ports.size()) {
            const QList<QByteArray> webPorts = ports[k].split('\t');
            node.WebPort = Decimal(webPorts.value(0));
            node.WsPort = Decimal(webPorts.value(1));
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

QByteArray WriteLoadList(const std::vector<TLoadNodeRecord>& nodes) {
    QByteArray list;
    for (const TLoadNodeRecord& node : nodes)
        list += node.NodeId + '\t' + node.Address + '\t' + QByteArray::number(node.Value1) + '\t' +
                QByteArray::number(node.TaskPort) + '\t' + QByteArray::number(node.Value3) + '\t' +
                QByteArray::number(node.Value4) + '\t' + QByteArray::number(node.Load, 'f', 2) + '\t' + node.Balance +
                '\r';
    return list;
}

std::vector<TLoadNodeRecord> ReadLoadList(const QByteArray& list) {
    std::vector<TLoadNodeRecord> nodes;
    for (const QByteArray& line : TerminatedLines(list)) {
        const QList<QByteArray> columns = line.split('\t');
        TLoadNodeRecord node;
        node.NodeId = columns.value(0);
        node.Address = columns.value(1);
        node.Value1 = columns.value(2).toInt();
        node.TaskPort = columns.value(3).toInt();
        node.Value3 = columns.value(4).toInt();
        node.Value4 = columns.value(5).toInt();
        node.Load = columns.value(6).toDouble();
        node.Balance = columns.mid(7).join('\t');
        nodes.push_back(std::move(node));
    }
    return nodes;
}
