// One task exchange on a lent socket: send the request frame, read one
// response frame. It runs on a worker thread of its own while the caller waits.
#pragma once

#include <QByteArray>
#include <functional>

struct TTaskExchange {
    // Inputs.
    int CSocket = -1;
    QByteArray RequestData;             // the framed request
    int Timeout = 8;                    // seconds, for each of the two phases
    std::function<bool()> SessionAlive; // set when the exchange must stop once the session drops
    // Outputs.
    int ErrorCode = 3;
    QByteArray ResponseData; // the response's parcel image, length line removed
};

// ErrorCode values.
enum : int {
    kTaskOk = 0,
    kTaskSendFailed = 1,
    kTaskReceiveFailed = 2,
    kTaskException = 3,
};

// Runs the exchange on a new thread and waits for it (the caller's events are not processed).
void RunTaskCommonThread(TTaskExchange& exchange);
