// The connection's configuration as a value: the published properties with
// their defaults, and the rules by which an assignment is taken, refused with
// the text of its "Invalid" box, or carried over to another property.
#pragma once

#include "MwDefaults.h"
#include "MwProtocol.h"

#include <QByteArray>
#include <QString>

struct TConnectionSettings {
    QByteArray TransferKey{kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())};
    QByteArray RootNodeId;
    QByteArray RootNodeAddress;
    int RootNodeAddressingPort = kDefaultAddressingPort;
    QByteArray StandbyRootNodeAddress;
    int StandbyRootNodeAddressingPort = kDefaultAddressingPort;
    QByteArray UserNodeId;
    QByteArray UserNodeAddress;
    // UserNodeAddress and UserNodeMsgPort are what addressing answered, not what was set: a node that
    // fails may be exchanged for another the root node names.
    bool UserNodeAddressed = false;
    int UserNodeMsgPort = kDefaultMessagePort;
    int UserNodeTaskPort = kDefaultTaskPort;
    bool InIntraWeb = false;
    int UserHeartbeatInterval = 150;
    QByteArray UserId;
    QByteArray UserPassword;
    bool BalanceQueryEnabled = false;
    int BalanceQueryInterval = 60;

    // Each takes a value by its property's rule and answers the text of the refusal, or an empty text
    // when the value was taken or changed nothing; a refused value leaves everything as it was.
    QString SetTransferKey(const QByteArray& value);
    QString SetRootNodeId(const QByteArray& value);
    QString SetRootNodeAddress(const QByteArray& value);
    QString SetRootNodeAddressingPort(int value);
    QString SetStandbyRootNodeAddress(const QByteArray& value);
    QString SetStandbyRootNodeAddressingPort(int value);
    QString SetUserNodeId(const QByteArray& value);
    QString SetUserNodeAddress(const QByteArray& value);
    QString SetUserNodeMsgPort(int value);
    QString SetUserNodeTaskPort(int value);
    QString SetUserHeartbeatInterval(int value);
    QString SetUserId(const QByteArray& value);
    QString SetUserPassword(const QByteArray& value);
    QString SetInIntraWeb(bool value);
    QString SetBalanceQueryEnabled(bool value);
    QString SetBalanceQueryInterval(int value); // any value

    // The user node is the root node itself (their ids equal ignoring case).
    bool UserNodeIsRoot() const;
};

// An address that names no host: empty or "0.0.0.0" once trimmed.
bool IsUnknownAddress(const QByteArray& address);
