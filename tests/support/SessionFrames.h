// What the session tests send from scripted peers: wire frames of welcomes,
// answers and pushes, and a connection pointed at a peer's ports or a node's.
#pragma once

#include "MwDefaults.h"
#include "MwFish.h"
#include "MwProtocol.h"
#include "ServerProcess.h"
#include "UserConnection.h"

inline const QByteArray kTestKey(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size()));

inline QByteArray Frame(const TMwParcel& parcel) {
    QByteArray wire;
    parcel.ToWireBytes(wire);
    return wire;
}

// Keys a new parcel with the transfer key both ends use and gives it its ResponseId.
inline void StartAnswer(TMwParcel& parcel, int responseId) {
    parcel.SetCipherKey(kTestKey);
    parcel.PutInteger(MwField::ResponseId, responseId);
}

inline QByteArray WelcomeFrame(qint64 connectionId, const QByteArray& key = kTestKey) {
    TMwParcel welcome;
    welcome.PutInteger(MwField::ResponseId, MwResponse::Welcome);
    welcome.PutBoolean(MwField::ProcessResult, true);
    welcome.PutInt64(MwField::ConnectionId, connectionId);
    welcome.PutRawString(MwField::ConnectionVerifyId, EncodeVerifyText(key, QByteArray::number(connectionId), 7));
    return Frame(welcome);
}

inline QByteArray LoginAnswerFrame() {
    TMwParcel answer;
    StartAnswer(answer, MwResponse::Login);
    answer.PutBoolean(MwField::ProcessResult, true);
    answer.PutInt64(MwField::SessionId, 4242);
    answer.PutInt64(MwField::PublicSessionId, 4343);
    answer.PutCipherString(MwField::UserName, "admin");
    return Frame(answer);
}

inline QByteArray PushFrame(int responseId, const QByteArray& title) {
    TMwParcel push;
    StartAnswer(push, responseId);
    push.PutCipherString(MwField::FromUserId, "someone@china");
    push.PutText("title", QString::fromUtf8(title));
    return Frame(push);
}

// The user node is the root node "china" at host, on these ports; the user is admin.
inline void Configure(TUserConnection& c, int msgPort, int taskPort, int addrPort,
                      const QByteArray& host = "127.0.0.1") {
    c.SetRootNodeId("china");
    c.SetRootNodeAddress(host);
    c.SetUserNodeId("china");
    c.SetRootNodeAddressingPort(addrPort);
    c.SetUserNodeMsgPort(msgPort);
    c.SetUserNodeTaskPort(taskPort);
    c.SetUserId("admin");
    c.SetUserPassword("secret");
}

// The same toward a node in a process of its own.
inline void Configure(TUserConnection& c, const ServerProcess& server) {
    Configure(c, server.MessagePort(), server.TaskPort(), server.AddressingPort());
}
