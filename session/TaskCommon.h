// Task exchanges toward an address and port over the pooled task sockets,
// the request envelope every service puts on its requests, and the
// compression helpers the services call with the connection's mode.
#pragma once

#include "MwParcel.h"
#include "MwZLibEx.h"

#include <QByteArray>
#include <functional>

// One exchange: RequestWire is already framed; Response gets the answer's parcel image.
bool RunTaskAt(const QByteArray& address, int port, const QByteArray& requestWire, QByteArray& response,
               int timeoutSec);
// The same, stopping as soon as sessionAlive answers false.
bool RunTaskAt(const QByteArray& address, int port, const QByteArray& requestWire, QByteArray& response, int timeoutSec,
               const std::function<bool()>& sessionAlive);

// What the envelope of a task request carries.
struct TTaskIdentity {
    bool LoggedIn = false;
    QByteArray UserId;
    QByteArray UserPassword;
    QByteArray UserNodeId;
    qint64 SessionId = 0;
    qint64 PublicSessionId = 0;
};

// Writes "SystemFlag", the requesting user and session (or the administrator
// fields before login) and "TaskId" into a parcel keyed with the transfer key.
void PutTaskEnvelope(TMwParcel& request, const TTaskIdentity& identity, const QByteArray& targetNodeId, int taskId);
