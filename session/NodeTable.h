// The table of the other nodes the server reports: merged from the node and
// port lists of the welcome, login and heartbeat answers and changed by the
// node pushes. Looked up by node id ignoring case; the first match wins. It
// holds at most kMaxNodes entries: a peer cannot make it grow without end.
#pragma once

#include "Mutex.h"
#include "MwParcel.h"
#include "MwProtocol.h"
#include "SteadyClock.h"

#include <QByteArray>
#include <optional>
#include <vector>

// A node as the lists name it, and what the last addressing answer said of it.
struct TNodeAddressRecord : TNodeListEntry {
    QByteArray ResolvedAddress = "0.0.0.0";
    SteadyClock::TimePoint ResolvedTime;
};

class TNodeTable {
public:
    static constexpr size_t kMaxNodes = 1024;

    // Merges the lines of a node list and its port list (see ReadNodeLists).
    void MergeNodeList(const QByteArray& nodeList, const QByteArray& portList);
    // Applies a node push (ResponseId 6 to 10); other parcels change nothing.
    void ApplyNodePush(int responseId, const TMwParcel& push);
    void Clear();

    std::optional<TNodeAddressRecord> Find(const QByteArray& nodeId) const;
    // Stores an addressing answer, appending an entry for a node not yet known.
    void StoreResolved(const QByteArray& nodeId, const QByteArray& address, int msgPort, int taskPort, int webPort,
                       int wsPort);
    std::vector<TNodeAddressRecord> Snapshot() const;

private:
    int IndexOf(const QByteArray& nodeId) const REQUIRES(m_mutex);
    // False (and counted) when the table is full.
    bool Append(TNodeAddressRecord record) REQUIRES(m_mutex);

    mutable TMutex m_mutex;
    std::vector<TNodeAddressRecord> m_nodes GUARDED_BY(m_mutex);
};

// "Now minus one day": the time of a record that was never resolved.
SteadyClock::TimePoint NeverResolved();
