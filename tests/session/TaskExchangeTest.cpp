/*
 * Drives the task exchange against scripted peers and checks that an answer reaches the caller
 * only when its length line is valid and all its bytes have come. A table feeds good and broken
 * replies through RunTaskAt; the other tests cover a port where nobody listens and an abort signal
 * raised during an exchange or before it.
 */
#include "AbortSignal.h"
#include "ScriptedPeer.h"
#include "SocketPool.h"
#include "TaskAnswers.h"
#include "TaskCommon.h"
#include "TaskThreadUnit.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

// Task exchanges against a peer that answers with scripted bytes.

TEST(TaskExchange, LengthLinesAreCheckedAndPiecesAssembled) {
    const QByteArray image = TaskAnswerImage();
    const struct {
        const char* what;
        QByteArray reply;
        int pieceBytes;
        bool ok;
    } cases[] = {
        {"whole frame", LengthFramed(image), 0, true},
        {"one byte at a time, extra bytes after it", LengthFramed(image) + "trailing", 1, true},
        {"zero length", "0\r" + image, 0, false},
        {"negative", "-5\r" + image, 0, false},
        {"letters", "abc\r" + image, 0, false},
        {"too long", "33554433\r" + image, 0, false},
        {"CR first", "\r" + image, 0, false},
        {"21 bytes without CR", QByteArray(21, '1'), 0, false},
        {"peer closes mid-frame", LengthFramed(image).left(20), 0, false},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](int socket) {
            ScriptedPeer::ReadFrame(socket);
            ScriptedPeer::Write(socket, c.reply, c.pieceBytes);
        });
        // A marker instead of an empty array: it tells a response left alone from one that was
        // cleared.
        QByteArray response = "unchanged";
        EXPECT_EQ(RunTaskAt("127.0.0.1", peer.Port(), TaskRequestWire(), response, 2), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(response, image) << c.what;
        else
            EXPECT_EQ(response, QByteArray("unchanged")) << c.what;
    }
}

TEST(TaskExchange, NobodyListeningFailsAtOnce) {
    QByteArray response;
    EXPECT_FALSE(RunTaskAt("127.0.0.1", 1, TaskRequestWire(), response, 2));
}

// An exchange watching a session stops when the session drops, in either phase, and its socket goes.
TEST(TaskExchange, AnAbortSignalEndsTheExchangeAtOnce) {
    // The peer never answers, so only the signal or the 60 s time-out can end the exchange. The
    // signal comes after about 200 ms, and the 30 s bound below leaves room for a slow machine.
    ScriptedPeer silent([](int socket) { ScriptedPeer::WaitClosed(socket, 20000); });
    TAbortSignal drop;
    std::thread dropper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        drop.Raise();
    });
    QElapsedTimer clock;
    clock.start();
    QByteArray response = "unchanged";
    EXPECT_FALSE(RunTaskAt("127.0.0.1", silent.Port(), TaskRequestWire(), response, 60, &drop));
    dropper.join();
    EXPECT_LT(clock.elapsed(), 30000) << "it ran on towards its 60 s time-out";
    EXPECT_EQ(response, QByteArray("unchanged"));
    // Raised before the exchange: nothing is sent at all (worker code 1).
    TTaskExchange exchange;
    // Acquired by hand here, without RunTaskAt, so the test must also give the socket back itself,
    // with Discard at the end.
    exchange.CSocket = TaskSocketPool().Acquire("127.0.0.1", silent.Port(), 8);
    exchange.RequestData = TaskRequestWire();
    exchange.Abort = &drop;
    RunTaskExchange(exchange);
    EXPECT_EQ(exchange.ErrorCode, kTaskSendFailed);
    TaskSocketPool().Discard(exchange.CSocket);
}

} // namespace
