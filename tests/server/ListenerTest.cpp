// A node's listening port out of descriptors: the connections waiting are
// refused at once with the spare descriptor, the refusals are counted, and the
// port rests rather than waking again without end; connections are taken again
// once descriptors are free. A burst of connections is taken in turns, none
// left behind, each with the address it came from.
#include "Listener.h"
#include "WaitFor.h"

#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Connects to a port n times from another process, waits, and prints how many the other side closed.
constexpr char kPeer[] = R"(
import socket, sys, time
time.sleep(0.5)
port, count = int(sys.argv[1]), int(sys.argv[2])
peers = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
time.sleep(1.5)
closed = 0
for peer in peers:
    peer.settimeout(0.1)
    try:
        closed += peer.recv(1) == b""
    except socket.timeout:
        pass
    except OSError:
        closed += 1
print(closed)
)";

TEST(Listener, OutOfDescriptorsTheWaitingAreRefusedAndThePortRests) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs file descriptors of its own; the ordinary build runs this";
#endif
    TListener listener;
    QString error;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 128, &error)) << error.toStdString();
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    listener.OnConnection = [&](QTcpSocket* socket, const QByteArray&) { accepted.emplace_back(socket); };
    int refused = 0, calls = 0, bursts = 0;
    listener.OnOutOfDescriptors = [&](int count, bool burstBegins) {
        refused += count;
        ++calls;
        bursts += burstBegins;
    };
    QProcess peer;
    peer.start("python3", {"-c", kPeer, QString::number(listener.Port()), "20"});
    ASSERT_TRUE(peer.waitForStarted());
    // This process may open only a few more descriptors while the peer connects.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlimit low{rlim_t(QDir("/proc/self/fd").count() + 1), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool ended = WaitFor([&] { return peer.state() == QProcess::NotRunning; }, 10000);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(ended);
    const int closed = peer.readAllStandardOutput().trimmed().toInt();
    EXPECT_LE(accepted.size(), 8u);
    EXPECT_GE(closed, 12);
    EXPECT_EQ(closed + int(accepted.size()), 20) << "every connection beyond the descriptors was refused";
    EXPECT_EQ(refused, closed);
    EXPECT_EQ(bursts, 1) << "said once";
    EXPECT_LE(calls, 12) << "the port rests between tries";

    // With descriptors again, connections are taken.
    QTcpSocket later;
    later.connectToHost("127.0.0.1", quint16(listener.Port()));
    const size_t before = accepted.size();
    EXPECT_TRUE(WaitFor([&] { return accepted.size() == before + 1; }, 3000));
}

TEST(Listener, ABurstIsTakenInTurnsEachWithItsAddress) {
    TListener listener;
    QString error;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 512, &error)) << error.toStdString();
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    std::vector<QByteArray> addresses;
    listener.OnConnection = [&](QTcpSocket* socket, const QByteArray& address) {
        accepted.emplace_back(socket);
        addresses.push_back(address);
    };
    constexpr int kBurst = 200; // more than one wake-up takes
    std::vector<int> peers;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{AF_INET, 0, {htonl(0x7f000003)}, {}};
        sockaddr_in to{AF_INET, htons(quint16(listener.Port())), {htonl(INADDR_LOOPBACK)}, {}};
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        peers.push_back(fd);
    }
    EXPECT_TRUE(WaitFor([&] { return accepted.size() == kBurst; }, 5000)) << accepted.size();
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.3"), kBurst);
    for (const int fd : peers)
        ::close(fd);
}

} // namespace
