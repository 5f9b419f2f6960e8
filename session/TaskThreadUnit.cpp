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
constexpr int kReadBytes = 1 << 20;

// A phase lasts while fewer than Timeout seconds, rounded, have passed since its start.
SteadyClock::TimePoint PhaseEnd(int timeoutSec) {
    return SteadyClock::Now() + std::chrono::milliseconds(int64_t(timeoutSec) * 1000 - 500);
}

// Waits until the socket is ready for events, the abort signal is raised or the phase ends.
bool WaitReady(const TTaskExchange& exchange, short events, SteadyClock::TimePoint end) {
    const int64_t remaining = -SteadyClock::MillisecondsSince(end);
    if (remaining <= 0)
        return false;
    pollfd fds[2] = {{exchange.CSocket, events, 0}, {exchange.Abort ? exchange.Abort->Descriptor() : -1, POLLIN, 0}};
    int ready;
    while ((ready = ::poll(fds, exchange.Abort ? 2 : 1, int(std::min<int64_t>(remaining, INT32_MAX)))) < 0 &&
           errno == EINTR) {
    }
    return ready > 0 && !(exchange.Abort && exchange.Abort->Raised()) && fds[0].revents != 0;
}

bool SendRequest(const TTaskExchange& exchange) {
    const QByteArray& data = exchange.RequestData;
    const SteadyClock::TimePoint end = PhaseEnd(exchange.Timeout);
    qsizetype sent = 0;
    while (sent < data.size()) {
        if (!WaitReady(exchange, POLLOUT, end))
            return false;
        const ssize_t n =
            ::send(exchange.CSocket, data.constData() + sent,
                   size_t(std::min<qsizetype>(kPieceBytes, data.size() - sent)), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        sent += std::max<ssize_t>(n, 0);
        if (n > 0 && sent < data.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // pacing between pieces
    }
    return true;
}

bool ReceiveResponse(TTaskExchange& exchange) {
    TFrameAssembler frames(kTaskFrameLimits);
    const SteadyClock::TimePoint end = PhaseEnd(exchange.Timeout);
    for (;;) {
        if (!WaitReady(exchange, POLLIN, end))
            return false;
        int waiting = 0;
        if (ioctl(exchange.CSocket, FIONREAD, &waiting) != 0)
            return false;
        waiting = std::clamp(waiting, 1, kReadBytes); // nothing waiting: the receive tells the peer closed
        const ssize_t got = ::recv(exchange.CSocket, frames.Reserve(waiting), size_t(waiting), MSG_DONTWAIT);
        frames.Commit(std::max<ssize_t>(got, 0));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        const TFrameAssembler::TStep step = frames.Next();
        if (step.Kind == TFrameAssembler::TStep::Refused) {
            CountRefusedFrame(step.Reason);
            qCInfo(lcSession, "task answer: %s", FrameRefusalText(step.Reason));
            return false;
        }
        if (step.Kind == TFrameAssembler::TStep::Frame) {
            exchange.ResponseData = step.Image; // bytes beyond the frame are dropped
            return true;
        }
    }
}

} // namespace

void RunTaskExchange(TTaskExchange& exchange) {
    try {
        if (!SendRequest(exchange)) {
            exchange.ErrorCode = kTaskSendFailed;
            return;
        }
        exchange.ErrorCode = ReceiveResponse(exchange) ? kTaskOk : kTaskReceiveFailed;
    } catch (...) {
        exchange.ErrorCode = kTaskException;
    }
}
