/*
 * Sends a request in pieces and then reads one framed answer over a socket that the caller opened
 * and still owns afterwards. Both phases loop over the same wait, which checks the two abort
 * signals and the phase's deadline before each socket call. The results go back in the exchange
 * itself: Failure names the phase and cause, ErrorCode sums it up, and ResponseData is written
 * only when a whole frame has arrived.
 */
#include "TaskThreadUnit.h"

#include "AbortSignal.h"
#include "SessionDiagnostics.h"
#include "SteadyClock.h"
#include "WireFrame.h"

#include "TcpSocket.h"

#include <thread>

namespace {

constexpr int kPieceBytes = 4096;

// A phase lasts while fewer than Timeout seconds, rounded, have passed since its start.
SteadyClock::TimePoint PhaseEnd(int timeoutSec) {
    // The half second taken off gives the rounding: a Timeout of 8 ends after 7500 ms, where
    // elapsed time would first round to 8. Widening before the multiplication keeps a large
    // Timeout from overflowing int.
    return SteadyClock::Now() + std::chrono::milliseconds(int64_t(timeoutSec) * 1000 - 500);
}

enum class TWait { Ready, TimedOut, Stopped };

bool Raised(const TAbortSignal* signal) {
    return signal && signal->Raised();
}

int DescriptorOf(const TAbortSignal* signal) {
    return signal ? signal->Descriptor() : -1;
}

// Waits until the socket is ready in direction, an abort signal is raised or end has come.
TWait WaitReady(const TTaskExchange& exchange, Tcp::TDirection direction, SteadyClock::TimePoint end) {
    const int64_t remaining = -SteadyClock::MillisecondsSince(end);
    if (Raised(exchange.Abort) || Raised(exchange.Stop))
        return TWait::Stopped;
    if (remaining <= 0)
        return TWait::TimedOut;
    const Tcp::TWaitResult result =
        Tcp::Wait(exchange.CSocket, direction, {DescriptorOf(exchange.Abort), DescriptorOf(exchange.Stop)},
                  int(std::min<int64_t>(remaining, INT32_MAX)));
    // Looked at again because a signal may have been raised during the wait; it then wins over a
    // socket that is ready too.
    if (Raised(exchange.Abort) || Raised(exchange.Stop))
        return TWait::Stopped;
    return result == Tcp::TWaitResult::Ready ? TWait::Ready : TWait::TimedOut;
}

// Meant for a wait that did not end in Ready, which would come out as the time-out here.
TTaskFailure FailureOf(TWait wait, TTaskFailure timedOut) {
    return wait == TWait::Stopped ? TTaskFailure::Stopped : timedOut;
}

TTaskFailure SendRequest(const TTaskExchange& exchange) {
    const QByteArray& data = exchange.RequestData;
    const SteadyClock::TimePoint end = PhaseEnd(exchange.Timeout);
    qsizetype sent = 0;
    while (sent < data.size()) {
        if (const TWait wait = WaitReady(exchange, Tcp::TDirection::Write, end); wait != TWait::Ready)
            return FailureOf(wait, TTaskFailure::SendTimedOut);
        int error = 0;
        // At most one piece per call: 10000 bytes go as 4096, 4096 and 1808 if each is taken
        // whole. After a partial send the next piece starts at the first unsent byte.
        const int n = Tcp::Send(exchange.CSocket, data.constData() + sent,
                                int(std::min<qsizetype>(kPieceBytes, data.size() - sent)), error);
        if (error != 0)
            return TTaskFailure::SendError;
        sent += std::max(n, 0);
        if (n > 0 && sent < data.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // pacing between pieces
    }
    return TTaskFailure::None;
}

TTaskFailure ReceiveResponse(TTaskExchange& exchange) {
    TFrameAssembler frames(kTaskFrameLimits);
    const SteadyClock::TimePoint end = PhaseEnd(exchange.Timeout);
    // Until the first byte, a silence limit may end the wait sooner.
    SteadyClock::TimePoint firstByteDue = end;
    // With a Timeout of 8, a limit of 3 makes the first byte due after 3 s, while a limit of 20
    // leaves the 7.5 s end in force.
    if (exchange.SilenceLimitSec > 0)
        firstByteDue = std::min(end, SteadyClock::Now() + std::chrono::seconds(exchange.SilenceLimitSec));
    bool anyByte = false;
    for (;;) {
        if (const TWait wait = WaitReady(exchange, Tcp::TDirection::Read, anyByte ? end : firstByteDue);
            wait != TWait::Ready)
            return FailureOf(wait, TTaskFailure::ReceiveTimedOut);
        int waiting = Tcp::Waiting(exchange.CSocket);
        if (waiting < 0)
            return TTaskFailure::ReceiveError;
        waiting =
            std::clamp(waiting, 1, TFrameAssembler::kLargestRead); // nothing waiting: the receive tells the peer closed
        int error = 0;
        const int got = Tcp::Receive(exchange.CSocket, frames.Reserve(waiting), waiting, error);
        frames.Commit(std::max(got, 0));
        if (got == 0 || error != 0)
            return TTaskFailure::ReceiveError;
        anyByte = anyByte || got > 0;
        // An incomplete frame matches neither case below, so the loop waits for more bytes under
        // the same deadline.
        const TFrameAssembler::TStep step = frames.Next();
        if (step.Kind == TFrameAssembler::TStep::Refused) {
            CountRefusedFrame(step.Reason);
            qCInfo(lcSession, "task answer: %s", FrameRefusalText(step.Reason));
            return TTaskFailure::FrameInvalid;
        }
        if (step.Kind == TFrameAssembler::TStep::Frame) {
            exchange.ResponseData = step.Image; // bytes beyond the frame are dropped
            return TTaskFailure::None;
        }
    }
}

} // namespace

void RunTaskExchange(TTaskExchange& exchange) {
    try {
        exchange.Failure = SendRequest(exchange);
        if (exchange.Failure != TTaskFailure::None) {
            exchange.ErrorCode = kTaskSendFailed;
            return;
        }
        exchange.Failure = ReceiveResponse(exchange);
        exchange.ErrorCode = exchange.Failure == TTaskFailure::None ? kTaskOk : kTaskReceiveFailed;
    } catch (...) {
        // Failure may still be None here, for instance when receiving threw after a good send, so
        // success is judged by ErrorCode.
        exchange.ErrorCode = kTaskException;
    }
}
