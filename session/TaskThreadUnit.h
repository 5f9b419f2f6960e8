// One task exchange on a lent socket: send the request frame, read one
// response frame. It runs on the calling thread, which waits without
// processing its events, just as it would wait for a worker thread of its own.
// Each wait ends on the socket, on the abort signal (the session dropped, an
// operation was called off) or at its time-out; none of them polls.
#pragma once

#include <QByteArray>

class TAbortSignal;

struct TTaskExchange {
    // Inputs.
    int CSocket = -1;
    QByteArray RequestData;              // the framed request
    int Timeout = 8;                     // seconds, for each of the two phases
    const TAbortSignal* Abort = nullptr; // when raised, the exchange stops at once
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

void RunTaskExchange(TTaskExchange& exchange);
