// Every code Connect and Login report, each brought about for real: closed
// ports, names that do not resolve, peers that stay silent or never read, a
// process out of file descriptors, a clock moved past a time-out.
#include "PumpWait.h"
#include "ScriptedPeer.h"
#include "SessionFrames.h"
#include "WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Ports where nothing listens.
constexpr int kClosedPort = 1;

struct Outcome {
    bool Result;
    QByteArray Code, Text;
    int FailEvents;
};

Outcome ConnectAndReport(TUserConnection& c) {
    int fails = 0;
    c.OnConnectFail = [&](TUserConnection*) { ++fails; };
    const bool result = c.Connect();
    c.OnConnectFail = nullptr;
    return {result, c.LastErrorCode(), c.LastErrorText(), fails};
}

// While it lives, the process can open exactly one more file descriptor (for the wait Connect sets
// up): the session socket cannot be had.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (const QString& entry : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System))
            highest = std::max(highest, entry.toInt());
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(highest) + 2;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_fillers.push_back(fd);
        if (!m_fillers.empty()) {
            ::close(m_fillers.back());
            m_fillers.pop_back();
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : m_fillers)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fillers;
};

TEST(ConnectCodes, UnreachableUserNodeIs01002) {
    TUserConnection c;
    Configure(c, kClosedPort, kClosedPort, kClosedPort);
    c.SetUserNodeId("edge#china"); // no address: asked of the root node, whose addressing port is closed
    const Outcome outcome = ConnectAndReport(c);
    EXPECT_FALSE(outcome.Result);
    EXPECT_EQ(outcome.Code, QByteArray("01002"));
    EXPECT_EQ(outcome.Text, QByteArray("Addressing user node failed."));
    EXPECT_EQ(outcome.FailEvents, 1);
}

TEST(ConnectCodes, NoSocketToBeHadIs01004AndOnTheStandby01008) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs file descriptors of its own; the ordinary build runs this";
#endif
    ScriptedPeer unused([](int) {});
    for (const bool standby : {false, true}) {
        TUserConnection c;
        Configure(c, unused.Port(), kClosedPort, kClosedPort);
        if (standby)
            c.SetStandbyRootNodeAddress("127.0.0.2");
        Outcome outcome;
        {
            DescriptorsExhausted exhausted;
            outcome = ConnectAndReport(c);
        }
        EXPECT_FALSE(outcome.Result);
        if (standby) {
            EXPECT_EQ(outcome.Code, QByteArray("01008"));
            EXPECT_EQ(outcome.Text, QByteArray("Connect to node server failed."));
        } else {
            EXPECT_EQ(outcome.Code, QByteArray("01004"));
            EXPECT_EQ(outcome.Text, QByteArray("Exception on connecting to user node server."));
        }
        EXPECT_EQ(outcome.FailEvents, 1);
        EXPECT_EQ(unused.Accepted(), 0);
    }
}

TEST(ConnectCodes, AStandbyThatDoesNotResolveIs01005AndOneThatFailsIs01007) {
    const struct {
        const char* standby;
        const char* code;
        const char* text;
    } cases[] = {
        {"no-such-host.invalid", "01005", "Addressing target node failed."},
        {"127.0.0.2", "01007", "Connect to node server failed."},
    };
    for (const auto& row : cases) {
        TUserConnection c;
        Configure(c, kClosedPort, kClosedPort, kClosedPort);
        c.SetStandbyRootNodeAddress(row.standby);
        const Outcome outcome = ConnectAndReport(c);
        EXPECT_FALSE(outcome.Result);
        EXPECT_EQ(outcome.Code, QByteArray(row.code)) << row.standby;
        EXPECT_EQ(outcome.Text, QByteArray(row.text)) << row.standby;
        EXPECT_EQ(outcome.FailEvents, 1);
    }
}

// A node that accepts and never welcomes: 30 s later Connect gives up, and the clock is moved there.
TEST(ScriptedPeerSession, NoWelcomeWithinThirtySecondsIs01006AndTheSessionStaysOpen) {
    ScriptedPeer silent([](int socket) { ScriptedPeer::WaitClosed(socket, 20000); });
    TUserConnection c;
    Configure(c, silent.Port(), kClosedPort, kClosedPort);
    // Once the socket is open the clock jumps past the welcome's bound, again and again: the wait
    // for the welcome may begin a moment after the socket counts as open.
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [&c] {
        if (c.Connected())
            SteadyClock::Advance(std::chrono::seconds(31));
    });
    clock.start(20);
    const Outcome outcome = ConnectAndReport(c);
    clock.stop();
    EXPECT_FALSE(outcome.Result);
    EXPECT_EQ(outcome.Code, QByteArray("01006"));
    EXPECT_EQ(outcome.Text, QByteArray("No connectionid received."));
    EXPECT_TRUE(c.Connected()) << "the socket stays open and counts as connected";
    EXPECT_TRUE(c.Connect()) << "so a later Connect succeeds at once";
    EXPECT_TRUE(c.Disconnect());
    EXPECT_FALSE(c.Connected());
}

TEST(ScriptedPeerSession, ALoginRequestTooLargeForAnyPortIs02002) {
    ScriptedPeer peer([](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(41));
        ScriptedPeer::WaitClosed(socket, 20000);
    });
    TUserConnection c;
    Configure(c, peer.Port(), kClosedPort, kClosedPort);
    ASSERT_TRUE(c.Connect());
    c.SetUserId(QByteArray(25 << 20, 'u')); // enciphered (base64), more than a frame may hold
    int fails = 0;
    c.OnLoginFail = [&](TUserConnection*) { ++fails; };
    EXPECT_FALSE(c.Login());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("02002"));
    EXPECT_EQ(c.LastErrorText(), QByteArray("Generate login request failed."));
    EXPECT_EQ(fails, 1);
    EXPECT_TRUE(c.Connected()) << "nothing was sent: the session goes on";
}

// A node that never reads: the send thread stalls, the request ring fills, and the login finds no room.
TEST(ScriptedPeerSession, AFullRequestRingIs02004AndEndsTheSession) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedPeer deaf([released](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(43));
        released.wait(); // reads nothing meanwhile
    });
    TUserConnection c;
    Configure(c, deaf.Port(), kClosedPort, kClosedPort);
    int disconnects = 0, fails = 0;
    c.OnDisconnect = [&](TUserConnection*) { ++disconnects; };
    c.OnLoginFail = [&](TUserConnection*) { ++fails; };
    ASSERT_TRUE(c.Connect());
    const QByteArray block(1 << 20, 'b');
    int refused = 0;
    for (int i = 0; i < 200 && refused == 0; ++i) {
        auto request = c.NewParcel();
        request->PutRawString("Filler", block);
        refused += c.EnqueueRequest(std::move(request)) ? 0 : 1;
        if (refused == 0 && i % 8 == 7)
            PumpWait(20); // the send thread fills the socket's buffers meanwhile
    }
    ASSERT_EQ(refused, 1) << "the ring never filled";
    EXPECT_FALSE(c.Login());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("02004"));
    EXPECT_EQ(c.LastErrorText(), QByteArray("Request queue full."));
    EXPECT_EQ(fails, 1);
    EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }, 5000)) << "a failed login closes the session socket";
    release.set_value();
}

// A Connect or Login called from a handler that runs inside a Connect's wait, on the same thread, is
// refused at once instead of waiting for the call it is nested in.
TEST(ScriptedPeerSession, ACallNestedInAConnectOnTheSameThreadIsRefused) {
    ScriptedPeer slow([](int socket) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ScriptedPeer::Write(socket, WelcomeFrame(45));
        ScriptedPeer::WaitClosed(socket, 20000);
    });
    TUserConnection c;
    Configure(c, slow.Port(), kClosedPort, kClosedPort);
    QByteArray nestedConnect, nestedLogin;
    bool nestedResults = true;
    QTimer::singleShot(200, [&] {
        nestedResults = c.Connect();
        nestedConnect = c.LastErrorCode();
        nestedResults = c.Login() || nestedResults;
        nestedLogin = c.LastErrorCode();
    });
    EXPECT_TRUE(c.Connect()) << c.LastErrorCode().constData();
    EXPECT_FALSE(nestedResults);
    EXPECT_EQ(nestedConnect, QByteArray("01010"));
    EXPECT_EQ(nestedLogin, QByteArray("02005"));
}

// A connect the stack refuses on the spot (no route to the address) fails Connect on the spot, with the
// code of a connection that did not open, instead of after the 30 s it waits for one that is under way.
TEST(ConnectCodes, AConnectRefusedOnTheSpotFailsOnTheSpot) {
    TUserConnection c;
    Configure(c, 5882, kClosedPort, kClosedPort, "255.255.255.255");
    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = ConnectAndReport(c);
    EXPECT_LT(clock.elapsed(), 10000) << "Connect waited for a connection the stack had refused";
    EXPECT_FALSE(outcome.Result);
    EXPECT_EQ(outcome.Code, QByteArray("01003"));
    EXPECT_EQ(outcome.Text, QByteArray("Connect to server [255.255.255.255:5882] failed."));
}

} // namespace

// A user node that the root node's addressing named and that does not take the session is exchanged
// once: the root node is asked again, told which node failed. One set by hand is not: no one is asked.
TEST(ConnectCodes, AnAddressedUserNodeThatFailsIsAskedForAgainOneSetByHandIsNot) {
    std::mutex mutex;
    std::vector<QByteArray> failedNodes; // of each addressing request, in turn
    // The root's addressing port names a node where nothing listens, whoever asks.
    ScriptedPeer root([&](int socket) {
        TMwParcel request;
        request.SetCipherKey(kTestKey);
        if (!request.LoadFromBytes(ScriptedPeer::ReadFrame(socket)))
            return;
        {
            const std::lock_guard lock(mutex);
            failedNodes.push_back(request.GetCipherString(MwField::FailedNode));
        }
        TMwParcel answer;
        answer.SetCipherKey(kTestKey);
        answer.PutBoolean(MwField::ProcessResult, true);
        answer.PutCipherString(MwField::IPAddress, "127.0.0.1");
        answer.PutInteger(MwField::MessagePort, kClosedPort);
        answer.PutInteger(MwField::TaskPort, kClosedPort);
        ScriptedPeer::Write(socket, Frame(answer));
    });
    for (const bool byHand : {false, true}) {
        SCOPED_TRACE(byHand);
        {
            const std::lock_guard lock(mutex);
            failedNodes.clear();
        }
        TUserConnection c;
        Configure(c, kClosedPort, kClosedPort, root.Port());
        c.SetUserNodeId("edge#china");
        if (byHand)
            c.SetUserNodeAddress("127.0.0.1");
        const Outcome outcome = ConnectAndReport(c);
        EXPECT_FALSE(outcome.Result);
        EXPECT_EQ(outcome.Code, QByteArray("01003")) << "the first attempt's error stands";
        EXPECT_EQ(outcome.FailEvents, 1);
        const std::lock_guard lock(mutex);
        if (byHand)
            EXPECT_TRUE(failedNodes.empty());
        else
            EXPECT_EQ(failedNodes, (std::vector<QByteArray>{"", "127.0.0.1:" + QByteArray::number(kClosedPort)}));
    }
}
