#include "TaskCommon.h"

#include "MwProtocol.h"
#include "SocketPool.h"
#include "TaskThreadUnit.h"

bool RunTaskAt(const QByteArray& address, int port, const QByteArray& requestWire, QByteArray& response, int timeoutSec,
               const TAbortSignal* abort) {
    TSocketPool& pool = TaskSocketPool();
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

void PutTaskEnvelope(TMwParcel& request, const TTaskIdentity& identity, const QByteArray& targetNodeId, int taskId) {
    request.PutCipherString(MwField::SystemFlag, MwSystemFlag::TaskRequest);
    if (identity.LoggedIn) {
        request.PutCipherString(MwField::RequestUserId, identity.UserId + "@" + identity.UserNodeId);
        const bool ownNode = targetNodeId.compare(identity.UserNodeId, Qt::CaseInsensitive) == 0;
        request.PutInt64(MwField::SessionId, ownNode ? identity.SessionId : identity.PublicSessionId);
    } else {
        request.PutCipherString(MwField::RequestUserId, identity.UserId + "@" + kAbsoluteRootNode);
        request.PutCipherString(MwField::AdminId, identity.UserId);
        request.PutCipherString(MwField::AdminPassword, identity.UserPassword);
    }
    request.PutInteger(MwField::TaskId, taskId);
}
