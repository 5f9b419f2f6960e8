/*
 * Builds a task request, runs it through RunTask and sorts the outcome into one failure code.
 * Answer stays null until a response has arrived; from then on it is set even when the code is
 * Invalid or Refused.
 */
#include "TaskCall.h"

#include "MwProtocol.h"
#include "MwRequests.h"
#include "UserConnection.h"

#include <exception>

TTaskCallResult CallTask(TUserConnection* connection, const QByteArray& targetNodeId, int taskId,
                         const TTaskFields& fields, int timeoutSec, TTaskEnvelope envelope) {
    TTaskCallResult result;
    // The result starts out as NotConnected, so it can be returned as it is.
    if (!connection || !connection->Connected())
        return result;
    std::unique_ptr<TMwParcel> request;
    try {
        request = connection->NewParcel();
        const TTaskIdentity identity = connection->TaskIdentity();
        // BySession sends SessionId whatever the target node or login state; the other envelope
        // chooses credentials or one of two session ids.
        if (envelope == TTaskEnvelope::BySession) {
            PutSessionTaskEnvelope(*request, identity.UserId, identity.UserNodeId, identity.SessionId);
            request->PutInteger(MwField::TaskId, taskId);
        } else {
            PutTaskEnvelope(*request, identity, targetNodeId, taskId);
        }
        // Runs inside the try, so an exception derived from std::exception in the service's own
        // callback also ends as NotBuilt.
        if (fields)
            fields(*request);
    } catch (const std::exception&) {
        result.Failure = TTaskCallFailure::NotBuilt;
        return result;
    }
    QByteArray response;
    if (!RunTask(connection, targetNodeId, *request, response, timeoutSec)) {
        result.Failure = TTaskCallFailure::NoAnswer;
        return result;
    }
    result.Answer = connection->NewParcel();
    try {
        if (!result.Answer->LoadFromBytes(response) || result.Answer->FieldCount() == 0)
            result.Failure = TTaskCallFailure::Invalid;
        else if (!result.Answer->GetBoolean(MwField::ProcessResult))
            result.Failure = TTaskCallFailure::Refused;
        else
            result.Failure = TTaskCallFailure::None;
    } catch (const std::exception&) { // a field that is not what its type says
        result.Failure = TTaskCallFailure::Invalid;
    }
    return result;
}
