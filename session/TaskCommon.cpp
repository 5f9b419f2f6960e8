/*
 * Runs framed requests over sockets borrowed from the process's pool and writes the envelope that
 * names a request's sender. RunTaskAt borrows a socket for a single exchange, while
 * CommitBlockTask leaves a working one with its caller for the next block. In both, a socket whose
 * exchange failed is discarded.
 */
#include "TaskCommon.h"

#include "AbortSignal.h"
#include "MwProtocol.h"
#include "MwRequests.h"
#include "SocketPool.h"
#include "TaskThreadUnit.h"

#include <thread>

bool RunTaskAt(const QByteArray& address, int port, const QByteArray& requestWire, QByteArray& response, int timeoutSec,
               const TAbortSignal* abort) {
    TSocketPool& pool = TaskSocketPool();
    // The 8 seconds go to the pool for connecting a new socket; the caller's timeoutSec applies to
    // the exchange alone.
    const int socket = pool.Acquire(address, port, 8);
    if (socket < 0)
        return false;
    TTaskExchange exchange;
    exchange.CSocket = socket;
    exchange.RequestData = requestWire;
    exchange.Timeout = timeoutSec;
    exchange.Abort = abort;
    RunTaskExchange(exchange);
    if (exchange.ErrorCode != kTaskOk) {
        pool.Discard(socket); // a socket whose exchange failed is never lent again
        return false;
    }
    response = std::move(exchange.ResponseData);
    pool.Release(socket);
    return true;
}

namespace {

QByteArray FailureText(TTaskFailure failure, const QByteArray& previous) {
    switch (failure) {
    case TTaskFailure::SendTimedOut:
        return "Send request timeout.";
    case TTaskFailure::SendError:
        return "Socket error on send request.";
    case TTaskFailure::ReceiveTimedOut:
        return "Receive task response timeout.";
    case TTaskFailure::ReceiveError:
        return "Socket error on receive response.";
    case TTaskFailure::FrameInvalid:
        return "Response packet length invalid.";
    case TTaskFailure::None:
    case TTaskFailure::Stopped:
        break;
    }
    // Without a cause of its own, a try keeps the earlier text: a receive time-out followed by a
    // stopped try still reports "Receive task response timeout."
    return previous;
}

} // namespace

bool CommitBlockTask(const TAbortSignal* sessionDrop, const TAbortSignal& stop, const QByteArray& address,
                     QByteArray& errorText, QByteArray& response, int timeoutSec, const QByteArray& requestWire,
                     int port, int& socket) {
    // A server that fails every try must not keep a worker trying, a new socket every millisecond.
    constexpr int kMaxTries = 5;
    constexpr int kSilenceLimitSec = 8;
    // Stands if a signal is already raised and no try runs. In that case socket is left as it
    // came, so the caller may still hold one after a false return.
    errorText = "Commit file block task failed.";
    TSocketPool& pool = TaskSocketPool();
    for (int tries = 0; tries < kMaxTries && !stop.Raised() && !(sessionDrop && sessionDrop->Raised()); ++tries) {
        if (socket < 0)
            socket = pool.Acquire(address, port, 8);
        // Failing to get a socket ends the call at once; only failed exchanges are tried again.
        if (socket < 0) {
            errorText = "Allocate socket failed.";
            return false;
        }
        TTaskExchange exchange;
        exchange.CSocket = socket;
        exchange.RequestData = requestWire;
        exchange.Timeout = timeoutSec;
        exchange.Abort = sessionDrop;
        exchange.Stop = &stop;
        exchange.SilenceLimitSec = kSilenceLimitSec;
        RunTaskExchange(exchange);
        if (exchange.ErrorCode == kTaskOk) {
            errorText.clear();
            response = std::move(exchange.ResponseData);
            return true;
        }
        pool.Discard(socket);
        // Marks the loan as ended, so that the next try acquires another socket and the caller
        // does not release a discarded one.
        socket = -1;
        errorText = FailureText(exchange.Failure, errorText);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void PutTaskEnvelope(TMwParcel& request, const TTaskIdentity& identity, const QByteArray& targetNodeId, int taskId) {
    PutTaskEnvelope(request, identity, targetNodeId);
    request.PutInteger(MwField::TaskId, taskId);
}

void PutTaskEnvelope(TMwParcel& request, const TTaskIdentity& identity, const QByteArray& targetNodeId) {
    // Before login there is no session to name, so the user id and password go out and the target
    // node plays no part.
    if (!identity.LoggedIn)
        return PutCredentialTaskEnvelope(request, identity.UserId, identity.UserPassword);
    // The user's own node gets SessionId, any other node PublicSessionId. Case is ignored: target
    // "node7" matches UserNodeId "NODE7" and gets SessionId.
    const bool ownNode = targetNodeId.compare(identity.UserNodeId, Qt::CaseInsensitive) == 0;
    PutSessionTaskEnvelope(request, identity.UserId, identity.UserNodeId,
                           ownNode ? identity.SessionId : identity.PublicSessionId);
}
