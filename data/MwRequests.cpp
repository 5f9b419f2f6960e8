/*
 * Fills a parcel with the fields that open a request. Login and heartbeat go through
 * PutMessageRequest first, which writes the message flag and the request id, and then add their
 * own fields. The two task envelopes write the task flag instead and differ in how the sender is
 * proved: by credentials or by a session id.
 */
#include "MwRequests.h"

#include "MwProtocol.h"

void PutMessageRequest(TMwParcel& request, int requestId) {
    request.PutCipherString(MwField::SystemFlag, MwSystemFlag::MessageRequest);
    request.PutInteger(MwField::RequestId, requestId);
}

void PutLoginRequest(TMwParcel& request, const QByteArray& userId, const QByteArray& password,
                     const QByteArray& nodeId) {
    PutMessageRequest(request, MwRequest::Login);
    request.PutCipherString(MwField::UserId, userId);
    request.PutCipherString(MwField::UserPassword, password);
    request.PutCipherString(MwField::NodeId, nodeId);
}

void PutHeartbeatRequest(TMwParcel& request, qint64 sessionId) {
    PutMessageRequest(request, MwRequest::Heartbeat);
    request.PutInt64(MwField::SessionId, sessionId);
}

// The user id goes in twice, bare as AdminId and joined to the root node as RequestUserId: "anna"
// becomes "anna@" plus kAbsoluteRootNode.
void PutCredentialTaskEnvelope(TMwParcel& request, const QByteArray& userId, const QByteArray& password) {
    request.PutCipherString(MwField::SystemFlag, MwSystemFlag::TaskRequest);
    request.PutCipherString(MwField::RequestUserId, userId + "@" + kAbsoluteRootNode);
    request.PutCipherString(MwField::AdminId, userId);
    request.PutCipherString(MwField::AdminPassword, password);
}

void PutSessionTaskEnvelope(TMwParcel& request, const QByteArray& userId, const QByteArray& userNodeId,
                            qint64 sessionId) {
    request.PutCipherString(MwField::SystemFlag, MwSystemFlag::TaskRequest);
    request.PutCipherString(MwField::RequestUserId, userId + "@" + userNodeId);
    request.PutInt64(MwField::SessionId, sessionId);
}
