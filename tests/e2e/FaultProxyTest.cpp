// The fault-injecting relay itself, between a plain socket and an echoing peer:
// each fault does what it says and nothing else.
#include "FaultProxy.h"
#include "ScriptedPeer.h"
#include "TestBytes.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int ConnectTo(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return socket;
}

struct TRead {
    QByteArray Bytes;
    int Error = 0; // errno of the read that ended it; 0 for the end of the stream, ETIMEDOUT for silence
};

// Reads until the stream ends, fails, or nothing comes for silenceMs.
TRead ReadAll(int socket, int silenceMs = 5000) {
    TRead read;
    char buffer[4096];
    for (;;) {
        pollfd fd{socket, POLLIN, 0};
        if (::poll(&fd, 1, silenceMs) <= 0) {
            read.Error = ETIMEDOUT;
            return read;
        }
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            read.Error = got == 0 ? 0 : errno;
            return read;
        }
        read.Bytes.append(buffer, got);
    }
}

// Sends back what it reads until the other side ends its stream, then ends its own.
ScriptedPeer::Script Echo() {
    return [](int socket) {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
            ScriptedPeer::Write(socket, QByteArray(buffer, got));
    };
}

TEST(FaultProxy, RelaysEveryByteInOrderWhateverTheDelivery) {
    const struct {
        const char* what;
        std::function<void(FaultProxy&)> faults;
        int pieceSends;   // > 0: each byte went in a send of its own, both ways
        qint64 atLeastMs; // the faults hold the bytes back at least this long
    } cases[] = {
        {"a plain relay", [](FaultProxy&) {}, 0, 0},
        {"150 ms latency each way, 40 ms jitter",
         [](FaultProxy& p) {
             p.SetLatency(kToServer, 150, 40);
             p.SetLatency(kToClient, 150, 40);
         },
         0, 2 * 110},
        {"1-byte pieces both ways",
         [](FaultProxy& p) {
             p.SetPieceBytes(kToServer, 1);
             p.SetPieceBytes(kToClient, 1);
         },
         1, 0},
        {"20000 bytes a second back", [](FaultProxy& p) { p.SetBandwidth(kToClient, 20000); }, 0, 3000 * 1000 / 20000},
    };
    const QByteArray sent = Pattern(3000, 1);
    for (const auto& c : cases) {
        ScriptedPeer echo(Echo());
        FaultProxy proxy(echo.Port());
        c.faults(proxy);
        QElapsedTimer clock;
        clock.start();
        const int socket = ConnectTo(proxy.Port());
        ScriptedPeer::Write(socket, sent);
        ::shutdown(socket, SHUT_WR); // passed on as an end of stream, which the echo answers in kind
        const TRead read = ReadAll(socket);
        const qint64 elapsed = clock.elapsed();
        ::close(socket);
        EXPECT_TRUE(read.Bytes == sent) << c.what << ": " << read.Bytes.size() << " bytes came back";
        EXPECT_EQ(read.Error, 0) << c.what;
        EXPECT_GE(elapsed, c.atLeastMs) << c.what;
        if (c.pieceSends > 0) {
            EXPECT_EQ(proxy.Sends(kToServer), sent.size()) << c.what;
            EXPECT_EQ(proxy.Sends(kToClient), sent.size()) << c.what;
        }
        EXPECT_EQ(proxy.Forwarded(kToClient), sent.size()) << c.what;
    }
}

// A reset after N bytes: the receiver gets those N, then the reset; so does every later connection
// at its first byte, until the faults are cleared.
TEST(FaultProxy, ResetsAfterTheBytesItWasToldAndUntilCleared) {
    const QByteArray greeting = Pattern(1000, 2);
    ScriptedPeer talker([&](int socket) {
        ScriptedPeer::Write(socket, greeting);
        ScriptedPeer::WaitClosed(socket, 10000);
    });
    FaultProxy proxy(talker.Port());
    proxy.ResetAfter(kToClient, 100);
    const struct {
        const char* what;
        qsizetype bytes;
        int error;
    } connections[] = {
        {"first connection", 100, ECONNRESET},
        {"a later one", 0, ECONNRESET},
        {"after the faults were cleared", greeting.size(), ETIMEDOUT},
    };
    for (const auto& c : connections) {
        if (c.error == ETIMEDOUT)
            proxy.ClearFaults();
        const int socket = ConnectTo(proxy.Port());
        const TRead read = ReadAll(socket, 1000);
        ::close(socket);
        EXPECT_EQ(read.Bytes.size(), c.bytes) << c.what;
        EXPECT_TRUE(read.Bytes == greeting.left(c.bytes)) << c.what;
        EXPECT_EQ(read.Error, c.error) << c.what;
    }
}

// A half-close toward the client ends what it reads, while what it writes still arrives.
TEST(FaultProxy, AHalfCloseEndsOneWayOnly) {
    std::promise<QByteArray> heard;
    ScriptedPeer listener([&heard](int socket) {
        ScriptedPeer::Write(socket, "hello");
        heard.set_value(ScriptedPeer::ReadFrame(socket));
        ScriptedPeer::WaitClosed(socket, 10000);
    });
    FaultProxy proxy(listener.Port());
    const int socket = ConnectTo(proxy.Port());
    char first[5];
    ASSERT_EQ(::recv(socket, first, sizeof first, MSG_WAITALL), 5);
    proxy.HalfClose(kToClient);
    const TRead read = ReadAll(socket);
    EXPECT_TRUE(read.Bytes.isEmpty());
    EXPECT_EQ(read.Error, 0) << "the client reads the end of the stream";
    ScriptedPeer::Write(socket, "4\rping");
    std::future<QByteArray> heardFuture = heard.get_future();
    ASSERT_EQ(heardFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(heardFuture.get(), QByteArray("ping"));
    ::close(socket);
}

// A black hole takes connections and bytes and gives nothing back, not even an end; switched off, it
// lets through what it held.
TEST(FaultProxy, ABlackHoleHoldsEverythingUntilSwitchedOff) {
    ScriptedPeer echo(Echo());
    FaultProxy proxy(echo.Port());
    proxy.SetBlackHole(true);
    const int socket = ConnectTo(proxy.Port());
    ScriptedPeer::Write(socket, "ping");
    const TRead held = ReadAll(socket, 500);
    EXPECT_TRUE(held.Bytes.isEmpty());
    EXPECT_EQ(held.Error, ETIMEDOUT) << "the connection stays open";
    EXPECT_EQ(proxy.Accepted(), 1);
    proxy.SetBlackHole(false);
    char answer[4];
    ASSERT_EQ(::recv(socket, answer, sizeof answer, MSG_WAITALL), 4);
    EXPECT_EQ(QByteArray(answer, 4), QByteArray("ping"));
    ::close(socket);
}

} // namespace
