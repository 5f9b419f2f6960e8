// The requests of the message port, built the one way every sender builds
// them: the session, the tools that drive a node, and the tests. The parcel
// carries the transfer key already.
#pragma once

#include "MwParcel.h"

#include <QByteArray>

void PutMessageRequest(TMwParcel& request, int requestId);
void PutLoginRequest(TMwParcel& request, const QByteArray& userId, const QByteArray& password,
                     const QByteArray& nodeId);
void PutHeartbeatRequest(TMwParcel& request, qint64 sessionId);
