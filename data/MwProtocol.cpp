/*
 * Sorts response ids into client routes and converts node, port and load lists between records and
 * TAB/CR text. Both readers let ForEachTerminatedLine cut the text into lines and Columns cut a
 * line into fields, working on views of the caller's bytes; toByteArray copies what a record
 * keeps, so the results outlive the input. The writers fix the column order that the readers rely
 * on, so the two sides must change together. No state is kept between calls.
 */
#include "MwProtocol.h"

#include <QList>

// Several ids share a route, and the bare numbers 13, 14 and 19 are routed although MwResponse has
// no name for them. Any id not listed ends as Unknown.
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

// Yields 0 for empty, non-numeric or overflowing text, so a bad number doesn't reject its line.
int Decimal(QByteArrayView text) {
    return text.trimmed().toInt();
}

// The TAB-separated columns of a line.
QList<QByteArrayView> Columns(QByteArrayView line) {
    QList<QByteArrayView> columns;
    qsizetype start = 0;
    for (qsizetype tab = line.indexOf('\t'); tab >= 0; tab = line.indexOf('\t', start)) {
        columns << line.sliced(start, tab - start);
        start = tab + 1;
    }
    // The rest after the last TAB is a column too, even when empty: "a TAB" gives two columns and
    // an empty line gives one.
    columns << line.sliced(start);
    return columns;
}

} // namespace

// Values are written unescaped, so ids, names and addresses must hold no TAB or CR. Each node adds
// one line to both lists, which keeps them paired by position.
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

std::vector<TNodeListEntry> ReadNodeLists(QByteArrayView nodeList, QByteArrayView portList, qsizetype* unread) {
    std::vector<TNodeListEntry> nodes;
    std::vector<QByteArrayView> ports;
    ForEachTerminatedLine(portList, kMaxListLines, [&](QByteArrayView line) { ports.push_back(line); });
    qsizetype k = 0;
    const qsizetype left = ForEachTerminatedLine(nodeList, kMaxListLines, [&](QByteArrayView line) {
        const QList<QByteArrayView> fields = Columns(line);
        const qsizetype portLine = k++;
        if (fields.size() < 6)
            return;
        TNodeListEntry node;
        node.NodeId = fields[0].toByteArray();
        node.NodeName = fields[1].toByteArray();
        node.NodeType = Decimal(fields[2]);
        node.NodeAddress = fields[3].toByteArray();
        node.MsgPort = Decimal(fields[4]);
        node.TaskPort = Decimal(fields[5]);
        // A node past the end of a shorter port list keeps the default ports.
        if (!portList.isEmpty() && portLine < qsizetype(ports.size())) {
            const QList<QByteArrayView> webPorts = Columns(ports[size_t(portLine)]);
            // A column missing from an existing port line reads as 0, not as the default port.
            node.WebPort = Decimal(webPorts.value(0));
            node.WsPort = Decimal(webPorts.value(1));
        }
        nodes.push_back(std::move(node));
    });
    if (unread)
        *unread = left;
    return nodes;
}

// Load is rounded to two decimals, 0.666 becoming "0.67". Balance comes last because it may
// contain TABs, though not a CR.
QByteArray WriteLoadList(const std::vector<TLoadNodeRecord>& nodes) {
    QByteArray list;
    for (const TLoadNodeRecord& node : nodes)
        list += node.NodeId + '\t' + node.Address + '\t' + QByteArray::number(node.Value1) + '\t' +
                QByteArray::number(node.TaskPort) + '\t' + QByteArray::number(node.Value3) + '\t' +
                QByteArray::number(node.Value4) + '\t' + QByteArray::number(node.Load, 'f', 2) + '\t' + node.Balance +
                '\r';
    return list;
}

std::vector<TLoadNodeRecord> ReadLoadList(QByteArrayView list, qsizetype* unread) {
    std::vector<TLoadNodeRecord> nodes;
    const qsizetype left = ForEachTerminatedLine(list, kMaxListLines, [&](QByteArrayView line) {
        // There is no minimum column count here: value() supplies an empty view for a missing
        // column, so even an empty line yields a record.
        const QList<QByteArrayView> columns = Columns(line);
        TLoadNodeRecord node;
        node.NodeId = columns.value(0).toByteArray();
        node.Address = columns.value(1).toByteArray();
        node.Value1 = columns.value(2).toInt();
        node.TaskPort = columns.value(3).toInt();
        node.Value3 = columns.value(4).toInt();
        node.Value4 = columns.value(5).toInt();
        node.Load = columns.value(6).toDouble();
        // The balance runs to the end of the line, TABs and all.
        qsizetype balance = 0;
        // Steps past seven TABs, one for each column before the balance; with fewer, the position
        // turns -1 and the balance stays empty.
        for (int i = 0; i < 7 && balance >= 0; ++i)
            balance = line.indexOf('\t', balance) < 0 ? -1 : line.indexOf('\t', balance) + 1;
        node.Balance = balance >= 0 ? line.sliced(balance).toByteArray() : QByteArray();
        nodes.push_back(std::move(node));
    });
    if (unread)
        *unread = left;
    return nodes;
}
