// The words both ends of the middleware protocol use: the system flags, the
// request, response and task ids, the field names, how the client routes what
// arrives on the message port, and the node, port and load lists. The client
// and the server include this one header, so that they cannot drift apart.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <vector>

// Ports a node listens on unless configured otherwise.
inline constexpr int kDefaultAddressingPort = 5880;
inline constexpr int kDefaultTaskPort = 5881;
inline constexpr int kDefaultMessagePort = 5882;
// A node's web ports when nothing says otherwise.
inline constexpr int kDefaultWebPort = 1880;
inline constexpr int kDefaultWsPort = 1881;

// "SystemFlag" of each kind of request.
namespace MwSystemFlag {
inline constexpr char MessageRequest[] = "Message_Request";
inline constexpr char TaskRequest[] = "Task_Request";
inline constexpr char AddressingRequest[] = "Addressing_Request";
} // namespace MwSystemFlag

// "RequestId" on the message port; the answer carries the same number as its "ResponseId".
namespace MwRequest {
enum : int32_t {
    Login = 1,
    Heartbeat = 2,
    LoadQuery = 8888,
    ConnectionInfo = 9999,
};
} // namespace MwRequest

// "ResponseId" of what a node sends on the message port: answers and pushes.
namespace MwResponse {
enum : int32_t {
    Login = 1,
    Heartbeat = 2,
    Logout = 3,
    OneUser = 4,
    MultiUser = 5,
    NodeRegistered = 6,
    NodeUpdated = 7,
    NodeRemoved = 8,
    RootNodeDropped = 9,
    NodeOffline = 10,
    RootNodeConnected = 11,
    UserSupplanted = 12,
    UserGroupUpdated = 15,
    UserGroupRemoved = 16,
    GroupMemberJoin = 17,
    GroupMemberQuit = 18,
    UserGroupMessage = 20,
    Callback = 21,
    AllConnections = 22,
    OneConnection = 23,
    IntPropConnections = 24,
    StrPropConnections = 25,
    RoleIdConnections = 26,
    LoadAnswer = 8888,
    Welcome = 9999,
};
} // namespace MwResponse

// "TaskId" on the addressing and task ports.
namespace MwTask {
enum : int32_t {
    Addressing = 1,
    BackupMessages = 7,
    FileSize = 33,
    FileBlock = 35,
    CallPlugin = 53,
    ExecuteSql = 107,
    Echo = 9000, // the server's diagnostic echo
};
} // namespace MwTask

// The ini-file plug-in of task 53, and its function that reads one value.
inline constexpr char kRemoteIniPlugin[] = "RemoteIniFile";
inline constexpr int32_t kRemoteIniReadString = 7;

// How the client routes a parcel that arrived on the message port, by its "ResponseId".
enum class TResponseRoute {
    LoginAnswer,     // 1
    HeartbeatAnswer, // 2
    LogoutAnswer,    // 3
    FromUser,        // 4, 5, 22..26: a message from a user, "FromUserId" says who
    FromPlugin,      // 21: "FromPluginId" says which plug-in
    NodePush,        // 6..10: changes the node table, then goes on as a system message
    System,          // 11, 13..18: a system message
    SystemRpc,       // 19, 20: a system message unless it is a remote call
    Supplanted,      // 12
    LoadAnswer,      // 8888
    Welcome,         // 9999, also the answer to a connection-info request
    Unknown,         // dropped
};
TResponseRoute RouteOf(int32_t responseId);

// The sender id of system messages: "system@" and the node's id.
inline constexpr char kSystemSenderPrefix[] = "system@";
// The node part of "RequestUserId" before a login.
inline constexpr char kAbsoluteRootNode[] = "Abs_Root_Node";

// Field names, spelled as on the wire.
namespace MwField {
// Envelopes and answers.
inline constexpr char SystemFlag[] = "SystemFlag";
inline constexpr char RequestId[] = "RequestId";
inline constexpr char ResponseId[] = "ResponseId";
inline constexpr char TaskId[] = "TaskId";
inline constexpr char RequestUserId[] = "RequestUserId";
inline constexpr char SessionId[] = "SessionId";
inline constexpr char AdminId[] = "_Admin_Id";
inline constexpr char AdminPassword[] = "_Admin_Password";
inline constexpr char ProcessResult[] = "ProcessResult";
inline constexpr char ErrorCode[] = "ErrorCode";
inline constexpr char ErrorText[] = "ErrorText";
// Welcome, login and heartbeat.
inline constexpr char ConnectionId[] = "ConnectionId";
inline constexpr char PublicSessionId[] = "PublicSessionId";
inline constexpr char ConnectionVerifyId[] = "ConnectionVerifyId";
inline constexpr char CompressMode[] = "CompressMode";
inline constexpr char RootWebPort[] = "RootWebPort";
inline constexpr char RootWsPort[] = "RootWsPort";
inline constexpr char ThisWebPort[] = "ThisWebPort";
inline constexpr char ThisWsPort[] = "ThisWsPort";
inline constexpr char NodeList[] = "NodeList";
inline constexpr char PortList[] = "PortList";
inline constexpr char UserId[] = "UserId";
inline constexpr char UserPassword[] = "UserPassword";
inline constexpr char NodeId[] = "NodeId";
inline constexpr char UserName[] = "UserName";
inline constexpr char UserType[] = "UserType";
inline constexpr char UserAttr[] = "UserAttr";
inline constexpr char UserDesc[] = "UserDesc";
inline constexpr char FailReason[] = "FailReason";
inline constexpr char BalanceNodeList[] = "BalanceNodeList";
// An addressing request that follows a failed connect: the node that failed, "address:message port",
// which the answer is not to name again while another will do.
inline constexpr char FailedNode[] = "FailedNode";
// Addressing answers.
inline constexpr char IPAddress[] = "IPAddress";
inline constexpr char MessagePort[] = "MessagePort";
inline constexpr char TaskPort[] = "TaskPort";
inline constexpr char WebPort[] = "WebPort";
inline constexpr char WsPort[] = "WsPort";
// Node pushes.
inline constexpr char NodeName[] = "NodeName";
inline constexpr char NodeAddress[] = "NodeAddress";
inline constexpr char NodeType[] = "NodeType";
inline constexpr char NodeMsgPort[] = "NodeMsgPort";
inline constexpr char NodeTaskPort[] = "NodeTaskPort";
inline constexpr char NodeWebPort[] = "NodeWebPort";
inline constexpr char NodeWsPort[] = "NodeWsPort";
inline constexpr char OldNodeId[] = "OldNodeId";
inline constexpr char OfflineNodeId[] = "OfflineNodeId";
// Pushed messages.
inline constexpr char FromUserId[] = "FromUserId";
inline constexpr char FromPluginId[] = "FromPluginId";
inline constexpr char RpcRequest[] = "P2SP_RPC_Request";
inline constexpr char MessageBody[] = "MessageBody";
inline constexpr char SysMsgId[] = "Sys_Msg_Id";
inline constexpr char LargeMessageId[] = "LargeMessageId";
inline constexpr char IsWorkflowMsg[] = "$IsWorkflowMsg$";
inline constexpr char ActionType[] = "ActionType";
inline constexpr char FlowInstanceId[] = "FlowInstanceId";
inline constexpr char GroupId[] = "GroupId";
inline constexpr char OldGroupId[] = "OldGroupId";
inline constexpr char NewGroupId[] = "NewGroupId";
inline constexpr char JoinUserId[] = "JoinUserId";
inline constexpr char JoinUserName[] = "JoinUserName";
inline constexpr char QuitUserId[] = "QuitUserId";
// Task 7.
inline constexpr char MessageIdList[] = "MessageIdList";
// Task 107.
inline constexpr char DatabaseId[] = "DatabaseId";
inline constexpr char SQLCommand[] = "SQLCommand";
inline constexpr char CommandTimeout[] = "CommandTimeout";
inline constexpr char EnableBCD[] = "EnableBCD";
inline constexpr char IsolationLevel[] = "IsolationLevel";
inline constexpr char RecordsAffected[] = "RecordsAffected";
// Task 53 and the parcels it carries.
inline constexpr char PluginId[] = "PluginId";
inline constexpr char PluginPassword[] = "PluginPassword";
inline constexpr char InParcelStream[] = "InParcelStream";
inline constexpr char OutParcelStream[] = "OutParcelStream";
inline constexpr char ModuleType[] = "ModuleType";
inline constexpr char ModuleName[] = "ModuleName";
inline constexpr char FunctionId[] = "FunctionId";
inline constexpr char IniFileName[] = "IniFileName";
inline constexpr char SectionName[] = "SectionName";
inline constexpr char KeyName[] = "KeyName";
inline constexpr char DefaultValue[] = "DefaultValue";
inline constexpr char StringValue[] = "StringValue";
// Tasks 33 and 35: a file under the node's data folder, its size, one block of it.
inline constexpr char FileName[] = "FileName";
inline constexpr char FileSize[] = "FileSize";
inline constexpr char BlockSize[] = "BlockSize";
inline constexpr char BlockOffset[] = "BlockOffset";
inline constexpr char IsCompressed[] = "IsCompressed";
inline constexpr char BlockData[] = "BlockData";
// Task 9000.
inline constexpr char Echo[] = "Echo";
} // namespace MwField

// One line of "NodeList" with its line of "PortList": "id TAB name TAB type TAB address TAB
// msgPort TAB taskPort CR" and "webPort TAB wsPort CR".
struct TNodeListEntry {
    QByteArray NodeId;
    QByteArray NodeName;
    int NodeType = 0;
    QByteArray NodeAddress;
    int MsgPort = 0;
    int TaskPort = 0;
    int WebPort = kDefaultWebPort;
    int WsPort = kDefaultWsPort;
};

// The most lines a reader takes from one list: what a peer sends cannot make it grow without end.
inline constexpr qsizetype kMaxListLines = 1024;

void WriteNodeLists(const std::vector<TNodeListEntry>& nodes, QByteArray& nodeList, QByteArray& portList);
// Reads the CR-terminated lines (a last line without its CR is not read; nothing without any CR), at
// most kMaxListLines of them; unread counts those left. Line k of a non-empty port list belongs to node
// line k; without one, the ports are 1880 and 1881. A node line with fewer than six columns is passed over.
std::vector<TNodeListEntry> ReadNodeLists(QByteArrayView nodeList, QByteArrayView portList,
                                          qsizetype* unread = nullptr);

// One line of "BalanceNodeList": node id, address, four integers (the second is the node's task
// port), the load figure and a balance text running to the end of the line, TAB-separated.
struct TLoadNodeRecord {
    QByteArray NodeId;
    QByteArray Address;
    int Value1 = 0;
    int TaskPort = 0;
    int Value3 = 0;
    int Value4 = 0;
    double Load = 0;
    QByteArray Balance;
};

QByteArray WriteLoadList(const std::vector<TLoadNodeRecord>& nodes);
// Reads the CR-terminated lines of a load list, at most kMaxListLines; unread counts those left.
std::vector<TLoadNodeRecord> ReadLoadList(QByteArrayView list, qsizetype* unread = nullptr);

// Calls take(line) for each CR-terminated line of list, at most maxLines of them, without copying the
// list; answers how many lines were left unread.
template <typename Take> qsizetype ForEachTerminatedLine(QByteArrayView list, qsizetype maxLines, Take take) {
    qsizetype start = 0, taken = 0, unread = 0;
    for (qsizetype cr = list.indexOf('\r'); cr >= 0; cr = list.indexOf('\r', start)) {
        if (taken < maxLines) {
            take(list.sliced(start, cr - start));
            ++taken;
        } else {
            ++unread;
        }
        start = cr + 1;
    }
    return unread;
}
