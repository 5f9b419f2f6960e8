// The call every service makes to run a task on a node: the request, made
// of the envelope the connection's task identity gives and the service's own
// fields, runs over the pooled task sockets, and the answer comes back
// loaded. Each service keeps only its fields and its own codes for failures.
#pragma once

#include "MwParcel.h"

#include <QByteArray>
#include <functional>
#include <memory>

class TUserConnection;

enum class TTaskCallFailure {
    None,
    NotConnected, // no connection, or it is not connected
    NotBuilt,     // the request could not be made
    NoAnswer,     // no socket, a time-out, the session dropped or a transport error
    Invalid,      // the answer is no parcel with fields
    Refused,      // "ProcessResult" False: the node's "ErrorCode" and "ErrorText" say why
};

struct TTaskCallResult {
    TTaskCallFailure Failure = TTaskCallFailure::NotConnected;
    std::unique_ptr<TMwParcel> Answer; // keyed with the transfer key; loaded when done or refused
    bool Done() const { return Failure == TTaskCallFailure::None; }
};

// How a request names its sender: by the connection's task identity (the administrator's fields before
// login), or by the user's session on its own node whatever the login state.
enum class TTaskEnvelope { ByIdentity, BySession };

using TTaskFields = std::function<void(TMwParcel& request)>;

// Runs task taskId on targetNodeId; fields (if any) puts the service's fields after the envelope.
TTaskCallResult CallTask(TUserConnection* connection, const QByteArray& targetNodeId, int taskId,
                         const TTaskFields& fields, int timeoutSec, TTaskEnvelope envelope = TTaskEnvelope::ByIdentity);
