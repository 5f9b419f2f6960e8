// Where nodes are. AddressNode asks the root node's addressing port (then the
// standby root's) where one node is; ResolveNode answers from what the
// connection knows, its node table, or the root node; LocateUserNode finds
// the node a session opens to. Nothing here holds a lock across a network wait.
#pragma once

#include "ConnectionSettings.h"
#include "NodeTable.h"

class TAbortSignal;

struct TNodeAddress {
    QByteArray Address = "0.0.0.0";
    int MsgPort = 0;
    int TaskPort = 0;
    int WebPort = 0;
    int WsPort = 0;
};

// What the connection knows when it resolves a node.
struct TResolveView {
    TConnectionSettings Settings;
    bool Connected = false;
    QByteArray ConnectedHost;
    int RootWebPort = 0;
    int RootWsPort = 0;
    int ThisWebPort = 0;
    int ThisWsPort = 0;
};

// One addressing request (45 s) to the root node, then to the standby root; cancel ends it at once.
// failedNode ("address:message port") names a node just found unreachable, for the root to pass over.
bool AddressNode(const TConnectionSettings& settings, const QByteArray& nodeId, TNodeAddress& found,
                 const TAbortSignal* cancel = nullptr, const QByteArray& failedNode = {});

// The user node and the root node from the connection's own knowledge; any other node ("name#root")
// from the node table, or by asking the root node, whose answer the table keeps.
bool ResolveNode(const TResolveView& view, TNodeTable& nodes, const QByteArray& nodeId, TNodeAddress& found,
                 const TAbortSignal* cancel = nullptr);

struct TUserNodeLocation {
    bool Found = false;
    QByteArray Host;        // dotted IPv4
    bool Addressed = false; // asked of the root node: MsgPort is the answer's message port
    int MsgPort = 0;
};
TUserNodeLocation LocateUserNode(const TConnectionSettings& settings, const TAbortSignal* cancel);

// A dotted address as it is, or a host name looked up.
bool ResolveAddress(const QByteArray& name, QByteArray& address);
