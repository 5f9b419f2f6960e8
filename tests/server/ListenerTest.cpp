// A node's listening port out of descriptors: the connections waiting are
// refused at once with the spare descriptor, the refusals are counted, and the
// port rests rather than waking again without end; connections are taken again
// once descriptors are free.
#include "Listener.h"
#include "WaitFor.h"

#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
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
    TListener listener;
    QString error;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 128, &error)) << error.toStdString();
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    listener.OnConnection = [&](QTcpSocket* socket) { accepted.emplace_back(socket); };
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

} // namespace
