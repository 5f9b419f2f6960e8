// Task exchanges toward an address and port over the pooled task sockets,
// the request envelope every service puts on its requests, and the
// compression helpers the services call with the connection's mode.
#pragma once

#include "MwParcel.h"
#include "MwZLibEx.h"

#include <QByteArray>

class TAbortSignal;

// One exchange: RequestWire is already framed; Response gets the answer's parcel image. When abort is
// given, the exchange stops as soon as it is raised.
bool RunTaskAt(const QByteArray& address, int port, const QByteArray& requestWire, QByteArray& response, int timeoutSec,
               const TAbortSignal* abort = nullptr);

// One block exchange of a file transfer toward address:port, tried again on a fresh pool socket
// when it fails, until it succeeds, stop (the download failed) or sessionDrop is raised, no socket
// can be had, or five tries in a row have failed. A try also ends when 8 s pass without a byte of
// the answer. errorText tells why the last try failed.
// socket is the worker's own: kept from one block to the next while its exchanges succeed (-1 for
// none yet), so that a download holds one connection per worker; the worker releases it at its end.
// (The pool lends a released socket again only after two seconds: a block a socket would make
// thousands of connections a download, beyond what a process may hold.)
bool CommitBlockTask(const TAbortSignal* sessionDrop, const TAbortSignal& stop, const QByteArray& address,
                     QByteArray& errorText, QByteArray& response, int timeoutSec, const QByteArray& requestWire,
                     int port, int& socket);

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
// The same without "TaskId", for requests that put it after their own fields.
void PutTaskEnvelope(TMwParcel& request, const TTaskIdentity& identity, const QByteArray& targetNodeId);
