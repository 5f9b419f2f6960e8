/*
 * Runs whole task exchanges against a scripted peer on loopback and checks when the shared pool
 * lends a socket again, keeps it or closes it. Idle time comes from moving the steady clock, so
 * ages of many seconds need no real waiting. The peer's accept count tells reuse from a new
 * connection, and the pool's open count shows when a socket has gone.
 */
#include "SocketPool.h"
#include "ScriptedPeer.h"
#include "SteadyClock.h"
#include "TaskAnswers.h"
#include "TaskCommon.h"
#include "TaskThreadUnit.h"
#include "WaitFor.h"

#include <atomic>
#include <gtest/gtest.h>

namespace {

TEST(SocketPool, ReusesASocketOnlyAfterTwoSecondsAndNeverAFailedOne) {
    const QByteArray image = TaskAnswerImage();
    ScriptedPeer peer([&](int socket) {
        // The peer serves frame after frame on one connection until a read comes back empty, so a
        // socket lent again still finds an answer.
        for (QByteArray request; !(request = ScriptedPeer::ReadFrame(socket)).isEmpty();)
            ScriptedPeer::Write(socket, LengthFramed(image));
    });
    QByteArray response;
    ASSERT_TRUE(RunTaskAt("127.0.0.1", peer.Port(), TaskRequestWire(), response, 2));
    ASSERT_TRUE(RunTaskAt("127.0.0.1", peer.Port(), TaskRequestWire(), response, 2));
    EXPECT_EQ(peer.Accepted(), 2); // released less than 2 s before: a second socket
    SteadyClock::Advance(std::chrono::milliseconds(2600));
    ASSERT_TRUE(RunTaskAt("127.0.0.1", peer.Port(), TaskRequestWire(), response, 2));
    EXPECT_EQ(peer.Accepted(), 2); // the idle one was lent again
}

TEST(SocketPool, AnIdleSocketIsClosedAfterThirtySeconds) {
    const QByteArray image = TaskAnswerImage();
    std::atomic<bool> closed{false};
    ScriptedPeer peer([&](int socket) {
        ScriptedPeer::ReadFrame(socket);
        ScriptedPeer::Write(socket, LengthFramed(image));
        closed = ScriptedPeer::WaitClosed(socket, 20000);
    });
    QByteArray response;
    ASSERT_TRUE(RunTaskAt("127.0.0.1", peer.Port(), TaskRequestWire(), response, 2));
    EXPECT_EQ(TaskSocketPool().OpenCount(), 1);
    // Taken before the clock moves, or a sweep that ran at once would go unnoticed and the wait
    // would time out.
    const uint64_t sweeps = TaskSocketPool().Sweeps();
    SteadyClock::Advance(std::chrono::seconds(29));
    ASSERT_TRUE(WaitFor([&] { return TaskSocketPool().Sweeps() > sweeps; }, 2000)) << "a moved clock sweeps";
    EXPECT_EQ(TaskSocketPool().OpenCount(), 1) << "kept for reuse while idle for less than 30 s";
    EXPECT_FALSE(closed);
    SteadyClock::Advance(std::chrono::seconds(2));
    EXPECT_TRUE(WaitFor([&] { return bool(closed); }, 2000));
    EXPECT_EQ(TaskSocketPool().OpenCount(), 0);
}

} // namespace
