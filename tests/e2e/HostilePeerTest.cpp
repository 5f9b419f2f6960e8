// Hostile message ports against the client: a scripted node that sends what no
// good node sends on its first connection, and behaves on the next. Each fault
// ends in a refusal that is counted, a Connect that fails with its code, or a
// loss reported once; then the reconnector recovers the session.
#include "PumpWait.h"
#include "Reconnector.h"
#include "ScriptedPeer.h"
#include "SessionDiagnostics.h"
#include "SessionFrames.h"
#include "TestBytes.h"
#include "WaitFor.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace {

QByteArray WelcomeWithoutConnectionId() {
    TMwParcel welcome;
    welcome.PutInteger(MwField::ResponseId, MwResponse::Welcome);
    welcome.PutBoolean(MwField::ProcessResult, true);
    return Frame(welcome);
}

QByteArray Flood(int pushes) {
    QByteArray burst;
    for (int i = 0; i < pushes; ++i)
        burst += PushFrame(22, QByteArray::number(i));
    return burst;
}

// The node behaving: a welcome, the login answered, one push, then it waits for the client to go.
void GoodNode(int socket, qint64 connectionId) {
    ScriptedPeer::Write(socket, WelcomeFrame(connectionId));
    for (QByteArray image; !(image = ScriptedPeer::ReadFrame(socket)).isEmpty();) {
        TMwParcel request;
        request.SetCipherKey(kTestKey);
        if (request.LoadFromBytes(image) && request.GetInteger(MwField::RequestId) == MwRequest::Login) {
            ScriptedPeer::Write(socket, LoginAnswerFrame() + PushFrame(22, "good again"));
            break;
        }
    }
    ScriptedPeer::WaitClosed(socket, 30000);
}

struct HostileCase {
    const char* what;
    QByteArray welcome; // the first bytes of the connection
    QByteArray after;   // sent once Connect has returned
    bool readsOn;       // after a refusal the session reads on: a good push follows
    std::optional<TSessionCounter> counter;
    uint64_t counted;        // refusals counted there
    const char* connectCode; // Connect fails with this code; null: it succeeds
    bool waitsOutTheWelcome; // Connect waits its 30 s for a welcome (the clock is moved)
    int dispatched;          // messages dispatched from the hostile connection
};

TEST(ScriptedPeerSession, HostileMessagePortsEndInARefusalOrALossAndTheSessionRecovers) {
    const QByteArray welcome = WelcomeFrame(1);
    const QByteArray push = PushFrame(22, "never whole");
    constexpr int kFlood = 10000;
    const HostileCase cases[] = {
        {"a length line of 33 digits", welcome, QByteArray(33, '1'), true, TSessionCounter::FrameLineTooLong, 1,
         nullptr, false, 1},
        {"a length of 0", welcome, "0\r" + QByteArray(20, 'x'), true, TSessionCounter::FrameLengthOutOfRange, 1,
         nullptr, false, 1},
        {"a negative length", welcome, "-5\rxxxxx", true, TSessionCounter::FrameNotANumber, 1, nullptr, false, 1},
        {"a length of letters", welcome, "12x4\rgarbage", true, TSessionCounter::FrameNotANumber, 1, nullptr, false, 1},
        {"a length past the limit", welcome, "33554433\r" + QByteArray(1000, 'x'), true,
         TSessionCounter::FrameLengthOutOfRange, 1, nullptr, false, 1},
        {"a frame that stops half-way, then silence", welcome, push.left(push.size() / 2), false, std::nullopt, 0,
         nullptr, false, 0},
        {"a directory that claims more data than the image holds", welcome,
         WithImage(push, [](QByteArray& image) { PutLe32(image, 4, 1 << 20); }), true, TSessionCounter::FrameNotAParcel,
         1, nullptr, false, 1},
        {"a directory that claims more fields than it lists", welcome,
         WithImage(push, [](QByteArray& image) { PutLe32(image, 0, 100); }), true, TSessionCounter::FrameNotAParcel, 1,
         nullptr, false, 1},
        {"a welcome without a connection id",
         WelcomeWithoutConnectionId(),
         {},
         false,
         std::nullopt,
         0,
         "01006",
         true,
         0},
        {"a welcome that fails the key check",
         WelcomeFrame(1, "a key that is not ours"),
         {},
         false,
         std::nullopt,
         0,
         "01009",
         false,
         0},
        {"a flood of 10000 pushes in one burst", welcome, Flood(kFlood), false, TSessionCounter::ResponseRingFull,
         kFlood - TUserConnection::kResponseSlots, nullptr, false, TUserConnection::kResponseSlots},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<void> connectReturned, released;
        std::shared_future<void> hasReturned = connectReturned.get_future().share();
        std::shared_future<void> isReleased = released.get_future().share();
        std::atomic<int> accepted{0};
        ScriptedPeer peer([&, hasReturned, isReleased](int socket) {
            const int connection = ++accepted;
            if (connection > 1)
                return GoodNode(socket, 100 + connection);
            ScriptedPeer::Write(socket, c.welcome);
            hasReturned.wait();
            ScriptedPeer::Write(socket, c.after);
            if (c.readsOn) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the refusal is read first
                ScriptedPeer::Write(socket, PushFrame(22, "still reading"));
            }
            isReleased.wait(); // then the node goes: the connection ends
        });
        TUserConnection connection;
        Configure(connection, peer.Port(), 1, 1);
        QStringList titles;
        int losses = 0;
        connection.OnMessageArrived = [&](TMwParcel& message, const QByteArray&) {
            titles << message.GetText("title");
        };
        connection.OnDisconnect = [&](TUserConnection*) { ++losses; };
        const uint64_t before = c.counter ? CounterValue(*c.counter) : 0;
        QTimer clock;
        QObject::connect(&clock, &QTimer::timeout, [&] {
            if (connection.Connected())
                SteadyClock::Advance(std::chrono::seconds(31));
        });
        if (c.waitsOutTheWelcome)
            clock.start(20);
        const bool connected = connection.Connect();
        clock.stop();
        connectReturned.set_value();
        if (c.connectCode) {
            EXPECT_FALSE(connected);
            EXPECT_EQ(connection.LastErrorCode(), QByteArray(c.connectCode));
        } else {
            EXPECT_TRUE(connected) << connection.LastErrorCode().constData();
        }

        if (c.counter == TSessionCounter::ResponseRingFull) {
            // The main thread runs no events meanwhile: nothing is dispatched while the burst comes in.
            QElapsedTimer waited;
            waited.start();
            while (CounterValue(*c.counter) - before < c.counted && waited.elapsed() < 30000)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.readsOn)
            EXPECT_TRUE(WaitFor([&] { return titles.contains("still reading"); }, 5000)) << "the session stopped";
        else
            PumpWait(300);
        EXPECT_EQ(titles.size(), c.dispatched);
        if (c.counter) {
            EXPECT_EQ(CounterValue(*c.counter) - before, c.counted);
        }
        if (!c.connectCode) {
            EXPECT_TRUE(connection.Connected()) << "a refusal ended the session";
            EXPECT_EQ(losses, 0);
        }

        TReconnector reconnector;
        reconnector.SetUserConn(&connection);
        reconnector.SetRetryInterval(100);
        reconnector.Start();
        released.set_value();
        EXPECT_TRUE(WaitFor([&] { return connection.LoggedIn() && titles.contains("good again"); }, 20000))
            << "not recovered";
        EXPECT_EQ(connection.ConnectionId(), 102);
        EXPECT_EQ(accepted, 2);
        if (connected) {
            EXPECT_EQ(losses, 1) << "the end of the hostile connection is one loss";
        }
        EXPECT_TRUE(connection.Disconnect());
    }
}

} // namespace
