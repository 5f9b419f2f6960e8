// One task exchange on a lent socket: send the request frame, read one
// response frame. It runs on the calling thread, which waits without
// processing its events, just as it would wait for a worker thread of its own.
// Each wait ends on the socket, on the abort signal (the session dropped, an
// operation was called off) or at its time-out; none of them polls.
#pragma once

#include <QByteArray>

class TAbortSignal;

// How an exchange failed, for callers that tell the user which phase it was.
enum class TTaskFailure {
    None,
    SendTimedOut,    // the request could not be sent within the time-out
    SendError,       // the socket failed while sending
    ReceiveTimedOut, // no whole answer within the time-out (or no byte within the silence limit)
    ReceiveError,    // the socket failed or closed while receiving
    FrameInvalid,    // the answer's length line was refused
    Stopped,         // an abort signal was raised
};

struct TTaskExchange {
    // Inputs.
    int CSocket = -1;
    QByteArray RequestData;              // the framed request
    int Timeout = 8;                     // seconds, for each of the two phases
    const TAbortSignal* Abort = nullptr; // when raised, the exchange stops at once
    const TAbortSignal* Stop = nullptr;  // a second signal of the same effect (the caller's own)
    int SilenceLimitSec = 0;             // > 0: the receive ends when no byte came within this time
    // Outputs.
    int ErrorCode = 3;
    TTaskFailure Failure = TTaskFailure::None;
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
