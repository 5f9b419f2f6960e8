#include "TaskCommon.h"

#include "SocketPool.h"
#include "TaskThreadUnit.h"

bool RunTaskAt(const QByteArray& address, int port, const QByteArray& requestWire, QByteArray& response,
               int timeoutSec) {
    return RunTaskAt(address, port, requestWire, response, timeoutSec, nullptr);
}

bool RunTaskAt(const QByteArray& address, int port, const QByteArray& requestWire, QByteArray& response, int timeoutSec,
               const std::function<bool()>& sessionAlive) {
    TSocketPool& pool = TaskSocketPool();
    const int socket = pool.Acquire(address, port, 8);
    if (socket < 0)
        return false;
    try {
        TTaskExchange exchange;
        exchange.CSocket = socket;
        exchange.RequestData = requestWire;
        exchange.Timeout = timeoutSec;
        exchange.SessionAlive = sessionAlive;
        RunTaskCommonThread(exchange);
        if (exchange.ErrorCode != kTaskOk) {
            pool.Discard(socket);
            return false;
        }
        response = std::move(exchange.ResponseData);
        pool.Release(socket);
        return true;
    } catch (...) {
        response.clear();
        pool.Discard(socket); // a socket whose exchange failed is never lent again
        return false;
    }
}

void PutTaskEnvelope(TMwParcel& request, const TTaskIdentity& identity, const QByteArray& targetNodeId, int taskId) {
    request.PutCipherString("SystemFlag", "Task_Request");
    if (identity.LoggedIn) {
        request.PutCipherString("RequestUserId", identity.UserId + "@" + identity.UserNodeId);
        const bool ownNode = targetNodeId.compare(identity.UserNodeId, Qt::CaseInsensitive) == 0;
        request.PutInt64("SessionId", ownNode ? identity.SessionId : identity.PublicSessionId);
    } else {
        request.PutCipherString("RequestUserId", identity.UserId + "@Abs_Root_Node");
        request.PutCipherString("_Admin_Id", identity.UserId);
        request.PutCipherString("_Admin_Password", identity.UserPassword);
    }
    request.PutInteger("TaskId", taskId);
}
