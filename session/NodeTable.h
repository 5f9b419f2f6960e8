// The table of the other nodes the server reports: merged from the node and
// port lists of the welcome, login and heartbeat answers and changed by the
// node pushes. Looked up by node id ignoring case; the first match wins.
#pragma once

#include "MwParcel.h"

#include <QByteArray>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

struct TNodeAddressRecord {
    QByteArray NodeId;
    QByteArray NodeName;
    int NodeType = 0;
    QByteArray NodeAddress;
    int MsgPort = 0;
    int TaskPort = 0;
    int WebPort = 1880;
    int WsPort = 1881;
    QByteArray ResolvedAddress = "0.0.0.0";
    std::chrono::system_clock::time_point ResolvedTime;
};

class TNodeTable {
public:
    // Merges CR-terminated lines: NodeList "id TAB name TAB type TAB address TAB msgPort TAB taskPort",
    // PortList "webPort TAB wsPort" (line k belongs to node line k; empty list: 1880 and 1881).
    void MergeNodeList(const QByteArray& nodeList, const QByteArray& portList);
    // Applies a node push (ResponseId 6 to 10); other parcels change nothing.
    void ApplyNodePush(int responseId, const TMwParcel& push);
    void Clear();

    std::optional<TNodeAddressRecord> Find(const QByteArray& nodeId) const;
    // Stores an addressing answer, appending an entry for a node not yet known.
    void StoreResolved(const QByteArray& nodeId, const QByteArray& address, int msgPort, int taskPort, int webPort,
                       int wsPort);
    std::vector<TNodeAddressRecord> Snapshot() const;

    // The node-table lock, held across an addressing exchange by ResolveNode.
    std::recursive_mutex& Lock() const { return m_mutex; }

private:
    int IndexOf(const QByteArray& nodeId) const;

    mutable std::recursive_mutex m_mutex;
    std::vector<TNodeAddressRecord> m_nodes;
};

// "Now minus one day": the time of a record that was never resolved.
std::chrono::system_clock::time_point NeverResolved();
