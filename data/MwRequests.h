// The requests of the message and task ports, built the one way every sender
// builds them: the session, the tools that drive a node, and the tests. The
// parcel carries the transfer key already.
#pragma once

#include "MwParcel.h"

#include <QByteArray>

void PutMessageRequest(TMwParcel& request, int requestId);
void PutLoginRequest(TMwParcel& request, const QByteArray& userId, const QByteArray& password,
                     const QByteArray& nodeId);
void PutHeartbeatRequest(TMwParcel& request, qint64 sessionId);

// The head of a task request from a user without a session: the credentials travel with it.
void PutCredentialTaskEnvelope(TMwParcel& request, const QByteArray& userId, const QByteArray& password);
// ... and from a logged-in user, whose session on the target node vouches for it.
void PutSessionTaskEnvelope(TMwParcel& request, const QByteArray& userId, const QByteArray& userNodeId,
                            qint64 sessionId);
