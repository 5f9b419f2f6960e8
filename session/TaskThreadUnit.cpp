#include "TaskThreadUnit.h"

#include "WireFrame.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPieceBytes = 4096;

int64_t RoundedSecondsSince(Clock::time_point start) {
    return (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() + 500) / 1000;
}

bool Alive(const TTaskExchange& exchange) {
    return !exchange.SessionAlive || exchange.SessionAlive();
}

bool SendRequest(const TTaskExchange& exchange) {
    const QByteArray& data = exchange.RequestData;
    const auto start = Clock::now();
    qsizetype sent = 0;
    while (sent < data.size() && RoundedSecondsSince(start) < exchange.Timeout && Alive(exchange)) {
        const ssize_t n = ::send(exchange.CSocket, data.constData() + sent,
                                 size_t(std::min<qsizetype>(kPieceBytes, data.size() - sent)), MSG_NOSIGNAL);
        if (n < 0)
            return false;
        sent += n;
        if (sent < data.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // pacing between pieces
    }
    return sent == data.size();
}

// Waits at most milliseconds for bytes; -1 when the peer has closed or the socket failed.
int WaitingBytes(int socket, int milliseconds) {
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0)
        return -1;
    if (waiting > 0)
        return waiting;
    pollfd fd{socket, POLLIN, 0};
    if (::poll(&fd, 1, milliseconds) <= 0)
        return 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0)
        return -1;
    // Readable with nothing waiting: the peer closed; no answer can come any more.
    return waiting > 0 ? waiting : -1;
}

bool ReceiveResponse(TTaskExchange& exchange) {
    QByteArray buffer;
    TLengthLine line;
    const auto start = Clock::now();
    int wait = 5; // the first look waits a little longer, as the answer is being made
    while (RoundedSecondsSince(start) < exchange.Timeout && Alive(exchange)) {
        const int waiting = WaitingBytes(exchange.CSocket, wait);
        wait = 1;
        if (waiting < 0)
            return false;
        if (waiting == 0)
            continue;
        const qsizetype old = buffer.size();
        buffer.resize(old + waiting);
        if (::recv(exchange.CSocket, buffer.data() + old, size_t(waiting), 0) != waiting)
            return false;
        if (line.State != TLengthLine::Complete) {
            line = ParseLengthLine(buffer, kTaskFrameLimits);
            if (line.State == TLengthLine::Invalid)
                return false;
            if (line.State == TLengthLine::NeedMore)
                continue;
            buffer.remove(0, line.HeaderBytes);
        }
        if (buffer.size() >= line.Length) {
            buffer.truncate(qsizetype(line.Length)); // bytes beyond the frame are dropped
            exchange.ResponseData = std::move(buffer);
            return true;
        }
    }
    return false;
}

void RunExchange(TTaskExchange& exchange) {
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

} // namespace

void RunTaskCommonThread(TTaskExchange& exchange) {
    exchange.ErrorCode = kTaskException;
    std::thread worker([&exchange] { RunExchange(exchange); });
    worker.join();
}
