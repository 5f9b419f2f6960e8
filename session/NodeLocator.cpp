/*
 * Finds the address and ports of a node, trying what is at hand before the network: a dotted
 * address as it stands, the connection's settings, the node table, and last a request to the root
 * node. ResolveNode and LocateUserNode both fall back on AddressNode, which sends one parcel and
 * reads the answer with the same transfer key. Failure is reported as false or as a location not
 * found. ResolveNode also stores the root's answer in the table.
 */
#include "NodeLocator.h"

#include "HostNames.h"
#include "MwSysUtils.h"
#include "TaskCommon.h"

namespace {

// Given to each request separately, so a silent root followed by a silent standby can take about
// 90 seconds, name lookups aside.
constexpr int kAddressingTimeoutSec = 45;

} // namespace

bool ResolveAddress(const QByteArray& name, QByteArray& address) {
    const QByteArray trimmed = name.trimmed();
    if (IsIPv4Text(trimmed)) {
        address = trimmed;
        return true;
    }
    return ResolveHostIPv4(trimmed, address);
}

bool AddressNode(const TConnectionSettings& settings, const QByteArray& nodeId, TNodeAddress& found,
                 const TAbortSignal* cancel, const QByteArray& failedNode) {
    TMwParcel request;
    request.SetCipherKey(settings.TransferKey);
    request.PutCipherString(MwField::SystemFlag, MwSystemFlag::AddressingRequest);
    request.PutInteger(MwField::TaskId, MwTask::Addressing);
    request.PutCipherString(MwField::NodeId, nodeId);
    if (!failedNode.isEmpty())
        request.PutCipherString(MwField::FailedNode, failedNode);
    QByteArray wire, response;
    // Built once: the same bytes go to the root and, if need be, to the standby.
    request.ToWireBytes(wire);

    QByteArray root;
    if (!ResolveAddress(settings.RootNodeAddress, root))
        return false;
    bool answered = RunTaskAt(root, settings.RootNodeAddressingPort, wire, response, kAddressingTimeoutSec, cancel);
    const QByteArray standby = settings.StandbyRootNodeAddress.trimmed();
    // Only silence leads to the standby. An answer that refuses the request is final and is judged
    // below.
    if (!answered && !standby.isEmpty()) {
        QByteArray standbyAddress;
        if (!ResolveAddress(standby, standbyAddress))
            return false;
        answered = RunTaskAt(standbyAddress, settings.StandbyRootNodeAddressingPort, wire, response,
                             kAddressingTimeoutSec, cancel);
    }
    if (!answered)
        return false;
    TMwParcel answer;
    answer.SetCipherKey(settings.TransferKey);
    // Nothing is written to found before this test, so an unreadable or refusing answer leaves the
    // caller's values as they were.
    if (!answer.LoadFromBytes(response) || answer.FieldCount() == 0 || !answer.GetBoolean(MwField::ProcessResult))
        return false;
    // For the root node itself the configured address is used instead of the one in the answer.
    found.Address = SameIgnoringCase(nodeId.trimmed(), settings.RootNodeId.trimmed())
                        ? settings.RootNodeAddress
                        : answer.GetCipherString(MwField::IPAddress);
    found.MsgPort = answer.GetInteger(MwField::MessagePort);
    found.TaskPort = answer.GetInteger(MwField::TaskPort);
    // An answer may lack the web ports, and the defaults stand in for them. The message and task
    // ports have no such fallback.
    found.WebPort = answer.FieldExists(MwField::WebPort) ? answer.GetInteger(MwField::WebPort) : kDefaultWebPort;
    found.WsPort = answer.FieldExists(MwField::WsPort) ? answer.GetInteger(MwField::WsPort) : kDefaultWsPort;
    return true;
}

bool ResolveNode(const TResolveView& view, TNodeTable& nodes, const QByteArray& nodeId, TNodeAddress& found,
                 const TAbortSignal* cancel) {
    const TConnectionSettings& settings = view.Settings;
    found = TNodeAddress();
    const QByteArray id = nodeId.trimmed();
    // Tested before the root: where one node is both, the connected host and this node's own web
    // ports are the ones given.
    if (SameIgnoringCase(id, settings.UserNodeId.trimmed())) {
        if (IsUnknownAddress(settings.UserNodeAddress) && !view.Connected)
            return false;
        found = {view.ConnectedHost, settings.UserNodeMsgPort, settings.UserNodeTaskPort, view.ThisWebPort,
                 view.ThisWsPort};
        return true;
    }
    const QByteArray rootId = settings.RootNodeId.trimmed();
    if (SameIgnoringCase(id, rootId)) {
        QByteArray address;
        if (IsUnknownAddress(settings.RootNodeAddress) || !ResolveAddress(settings.RootNodeAddress, address))
            return false;
        // The root node serves the same message and task ports.
        found = {address, settings.UserNodeMsgPort, settings.UserNodeTaskPort, view.RootWebPort, view.RootWsPort};
        return true;
    }
    // Other nodes are "name#root".
    const qsizetype hash = id.indexOf('#');
    // With root "main", "beta#main" has its hash at 4 and the rest matches. "beta" gives -1 and
    // "#main" gives 0, so both are refused, as is a name under another root.
    if (hash < 1 || !SameIgnoringCase(id.mid(hash + 1), rootId))
        return false;
    try {
        const std::optional<TNodeAddressRecord> entry = nodes.Find(id);
        QByteArray resolved;
        // resolved is filled only when a host name had to be looked up, and the choice below
        // relies on that. A name that cannot be looked up is not the end: the root node is asked
        // instead.
        if (entry && (IsIPv4Text(entry->NodeAddress) ||
                      (!IsUnknownAddress(entry->NodeAddress) && ResolveHostIPv4(entry->NodeAddress, resolved)))) {
            found = {IsIPv4Text(entry->NodeAddress) ? entry->NodeAddress : resolved, entry->MsgPort, entry->TaskPort,
                     entry->WebPort, entry->WsPort};
            return true;
        }
        // The table is not held while the root node is asked: node pushes go on meanwhile.
        if (!AddressNode(settings, id, found, cancel))
            return false;
        // The entry may have been removed while the root was asked. StoreResolved then adds it
        // again, under the spelling the table had.
        nodes.StoreResolved(entry ? entry->NodeId : id, found.Address, found.MsgPort, found.TaskPort, found.WebPort,
                            found.WsPort);
        return true;
    } catch (...) {
        // An exception becomes a plain "not found", with found back at its defaults rather than
        // half filled.
        found = TNodeAddress();
        return false;
    }
}

TUserNodeLocation LocateUserNode(const TConnectionSettings& settings, const TAbortSignal* cancel) {
    TUserNodeLocation location;
    const QByteArray userAddress = settings.UserNodeAddress.trimmed();
    if (IsIPv4Text(userAddress)) {
        location.Host = userAddress;
        location.Found = true;
    } else if (!IsUnknownAddress(userAddress)) {
        location.Found = ResolveHostIPv4(userAddress, location.Host);
    } else {
        TNodeAddress addressed;
        location.Found = AddressNode(settings, settings.UserNodeId.trimmed(), addressed, cancel);
        if (location.Found)
            location.Host = addressed.Address;
        // Set even when the request failed. MsgPort is then 0, because AddressNode leaves
        // addressed untouched on failure.
        location.Addressed = true;
        location.MsgPort = addressed.MsgPort;
    }
    return location;
}
