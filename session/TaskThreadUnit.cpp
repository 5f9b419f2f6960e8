#include "TaskThreadUnit.h"

#include "AbortSignal.h"
#include "SessionDiagnostics.h"
#include "SteadyClock.h"
#include "WireFrame.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr int kPieceBytes = 4096;

// A phase lasts while fewer than Timeout seconds, rounded, have passed since its start.
SteadyClock::TimePoint PhaseEnd(int timeoutSec) {
    return SteadyClock::Now() + std::chrono::milliseconds(int64_t(timeoutSec) * 1000 - 500);
}

enum class TWait { Ready, TimedOut, Stopped };

bool Raised(const TAbortSignal* signal) {
    return signal && signal->Raised();
}

// Waits until the socket is ready for events, an abort signal is raised or end has come.
TWait WaitReady(const TTaskExchange& exchange, short events, SteadyClock::TimePoint end) {
    const int64_t remaining = -SteadyClock::MillisecondsSince(end);
    if (Raised(exchange.Abort) || Raised(exchange.Stop))
        return TWait::Stopped;
    if (remaining <= 0)
        return TWait::TimedOut;
    pollfd fds[3] = {{exchange.CSocket, events, 0}};
    nfds_t count = 1;
    for (const TAbortSignal* signal : {exchange.Abort, exchange.Stop})
        if (signal)
            fds[count++] = {signal->Descriptor(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(fds, count, int(std::min<int64_t>(remaining, INT32_MAX)))) < 0 && errno == EINTR) {
    }
    if (Raised(exchange.Abort) || Raised(exchange.Stop))
        return TWait::Stopped;
    return ready > 0 && fds[0].revents != 0 ? TWait::Ready : TWait::TimedOut;
}

TTaskFailure FailureOf(TWait wait, TTaskFailure timedOut) {
    return wait == TWait::Stopped ? TTaskFailure::Stopped : timedOut;
}

TTaskFailure SendRequest(const TTaskExchange& exchange) {
    const QByteArray& data = exchange.RequestData;
    const SteadyClock::TimePoint end = PhaseEnd(exchange.Timeout);
    qsizetype sent = 0;
    while (sent < data.size()) {
        if (const TWait wait = WaitReady(exchange, POLLOUT, end); wait != TWait::Ready)
            return FailureOf(wait, TTaskFailure::SendTimedOut);
        const ssize_t n =
            ::send(exchange.CSocket, data.constData() + sent,
                   size_t(std::min<qsizetype>(kPieceBytes, data.size() - sent)), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return TTaskFailure::SendError;
        sent += std::max<ssize_t>(n, 0);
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
    if (exchange.SilenceLimitSec > 0)
        firstByteDue = std::min(end, SteadyClock::Now() + std::chrono::seconds(exchange.SilenceLimitSec));
    bool anyByte = false;
    for (;;) {
        if (const TWait wait = WaitReady(exchange, POLLIN, anyByte ? end : firstByteDue); wait != TWait::Ready)
            return FailureOf(wait, TTaskFailure::ReceiveTimedOut);
        int waiting = 0;
        if (ioctl(exchange.CSocket, FIONREAD, &waiting) != 0)
            return TTaskFailure::ReceiveError;
        waiting =
            std::clamp(waiting, 1, TFrameAssembler::kLargestRead); // nothing waiting: the receive tells the peer closed
        const ssize_t got = ::recv(exchange.CSocket, frames.Reserve(waiting), size_t(waiting), MSG_DONTWAIT);
        frames.Commit(std::max<ssize_t>(got, 0));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return TTaskFailure::ReceiveError;
        anyByte = anyByte || got > 0;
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
        exchange.ErrorCode = kTaskException;
    }
}
