/*
 * Exercises the parts around a user connection: its request ring, property checks and connect
 * failures, the node table, the thread timer, and task exchanges over pooled sockets. The exchange
 * tests send a small request through RunTaskAt to a ScriptedPeer on the loopback address, which
 * replies with framed bytes or stays silent. The socket pool and the diagnostic counters outlive a
 * single test, so tests age out earlier sockets or compare counter differences. Where idle time
 * matters, SteadyClock is advanced instead of waiting.
 */
#include "AbortSignal.h"
#include "InvalidBoxes.h"
#include "NodeTable.h"
#include "ParcelRing.h"
#include "ScriptedPeer.h"
#include "SessionDiagnostics.h"
#include "SocketPool.h"
#include "TaskCommon.h"
#include "TaskThreadUnit.h"
#include "ThreadTimer.h"
#include "UserConnection.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

TEST(ParcelRing, FullRingRefusesAndFifoOrderHolds) {
    TParcelRing ring(4);
    for (int i = 0; i < 4; ++i) {
        auto parcel = std::make_unique<TMwParcel>();
        parcel->PutInteger("N", i);
        EXPECT_TRUE(ring.Put(std::move(parcel)));
    }
    EXPECT_FALSE(ring.Put(std::make_unique<TMwParcel>()));
    EXPECT_EQ(ring.Count(), 4);
    // Each parcel carries its insertion number, so reading 0 and then 1 shows that the oldest
    // leaves first.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ((*ring.Take())->GetInteger("N"), i);
    EXPECT_TRUE(ring.Put(std::make_unique<TMwParcel>())); // indices wrap
    EXPECT_EQ(ring.Count(), 3);
    ring.Reset();
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_FALSE(ring.Take());
}

TEST(UserConnectionRings, The65thQueuedRequestIsRefused) {
    TUserConnection connection; // not connected: nothing drains the request ring
    for (int i = 0; i < TUserConnection::kRequestSlots; ++i)
        ASSERT_TRUE(connection.EnqueueRequest(connection.NewParcel()));
    EXPECT_FALSE(connection.EnqueueRequest(connection.NewParcel()));
    // The loop fills by the constant while this line expects the literal 64, so a changed slot
    // count shows up here.
    EXPECT_EQ(connection.PendingRequests(), 64);
}

TEST(UserConnectionProperties, RefusedValuesShowInvalidAndKeepTheOldValue) {
    // Collects the messages of refused values. Take returns them and empties the list, so each
    // check covers only the setters called since the previous Take.
    InvalidBoxes boxes;
    TUserConnection c;
    c.SetRootNodeId("china");
    for (const char* bad : {"ch ina", "chi#na"})
        c.SetRootNodeId(bad);
    EXPECT_EQ(c.RootNodeId(), QByteArray("china"));
    EXPECT_EQ(boxes.Take(), QStringList(2, "Invalid root node id (do not includes space or #, please)! "));
    // An empty id is accepted and clears the property, unlike one with a space or a #.
    c.SetRootNodeId("");
    EXPECT_EQ(c.RootNodeId(), QByteArray());
    c.SetRootNodeId("china");

    c.SetRootNodeAddress("0.0.0.0");
    c.SetStandbyRootNodeAddress("0.0.0.0");
    EXPECT_EQ(boxes.Take().size(), 2);
    c.SetUserNodeAddress("0.0.0.0");
    EXPECT_EQ(c.UserNodeAddress(), QByteArray("0.0.0.0"));
    EXPECT_TRUE(boxes.Take().isEmpty());

    // Pairs each setter with its getter and its inclusive limits, so one loop can test every
    // numeric property the same way.
    const struct {
        std::function<void(int)> set;
        std::function<int()> get;
        int low, high;
        const char* message;
    } ranges[] = {
        {[&](int v) { c.SetRootNodeAddressingPort(v); }, [&] { return c.RootNodeAddressingPort(); }, 1, 65535,
         "Invalid server port! (1-65535 allowed)"},
        {[&](int v) { c.SetUserNodeMsgPort(v); }, [&] { return c.UserNodeMsgPort(); }, 1, 65535,
         "Invalid server port! (1-65535 allowed)"},
        {[&](int v) { c.SetUserNodeTaskPort(v); }, [&] { return c.UserNodeTaskPort(); }, 1, 65535,
         "Invalid server port! (1-65535 allowed)"},
        {[&](int v) { c.SetUserHeartbeatInterval(v); }, [&] { return c.UserHeartbeatInterval(); }, 15, 300,
         "Invalid value! (Must be 15-300 seconds)"},
    };
    // Both limits must pass silently and the values just outside must not. For the heartbeat, 15
    // and 300 are taken, 14 and 301 are refused, and 300 stays. A limit wrongly refused would add
    // a third message and fail the list comparison.
    for (const auto& range : ranges) {
        range.set(range.low);
        range.set(range.high);
        EXPECT_EQ(range.get(), range.high);
        range.set(range.low - 1);
        range.set(range.high + 1);
        EXPECT_EQ(range.get(), range.high);
        EXPECT_EQ(boxes.Take(), QStringList(2, range.message));
    }
    c.SetTransferKey("  ");
    EXPECT_EQ(boxes.Take(), QStringList{"Invalid transfer key! "});
    EXPECT_EQ(c.SDKVersion(), QByteArray("4.4.2.0"));
}

TEST(UserConnectionProperties, NodeAddressesMirrorWhileTheUserNodeIsTheRoot) {
    TUserConnection c;
    c.SetRootNodeId("china");
    c.SetRootNodeAddress("10.0.0.1");
    // Ids are compared without regard to case, so this makes the user node the root and gives it
    // the root's address. From here on, setting either address changes the other.
    c.SetUserNodeId("CHINA");
    EXPECT_EQ(c.UserNodeAddress(), QByteArray("10.0.0.1"));
    c.SetUserNodeAddress("10.0.0.2");
    EXPECT_EQ(c.RootNodeAddress(), QByteArray("10.0.0.2"));
    c.SetUserNodeId("edge#china");
    EXPECT_EQ(c.UserNodeAddress(), QByteArray()); // it held the root's address: cleared
    c.SetUserId("admin");
    // The same id in other letters is not a change, so the first spelling stays.
    c.SetUserId("ADMIN");
    EXPECT_EQ(c.UserId(), QByteArray("admin"));
    c.SetTransferKey(QByteArray(60, 'k')); // accepted; the parcels then keep their default key
    EXPECT_EQ(c.NewParcel()->CipherKey().size(), 32);
}

TEST(UserConnectionConnect, InvalidPropertiesFailBeforeAnyTraffic) {
    TUserConnection c;
    int fails = 0;
    c.OnConnectFail = [&](TUserConnection*) { ++fails; };
    c.SetRootNodeId("china");
    c.SetUserNodeId("china");
    // The failure is reported in three ways: the return value, the error code with its text, and
    // one OnConnectFail call made before Connect returns.
    EXPECT_FALSE(c.Connect()); // both addresses unknown
    EXPECT_EQ(c.LastErrorCode(), QByteArray("01001"));
    EXPECT_EQ(c.LastErrorText(), QByteArray("Invalid properties of userconnection component."));
    EXPECT_EQ(fails, 1);
    EXPECT_FALSE(c.Login());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("02001"));
    // Disconnect succeeds even though nothing was ever connected.
    EXPECT_TRUE(c.Disconnect());
}

TEST(UserConnectionConnect, ClosedPortFailsWith01003) {
    TUserConnection c;
    c.SetRootNodeId("china");
    c.SetRootNodeAddress("127.0.0.1");
    c.SetUserNodeId("china");
    c.SetUserNodeMsgPort(1); // nothing listens there
    EXPECT_FALSE(c.Connect());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("01003"));
    EXPECT_EQ(c.LastErrorText(), QByteArray("Connect to server [127.0.0.1:1] failed."));
}

TEST(ResolveNode, OtherNodesMustNameTheRootAfterAHash) {
    TUserConnection c;
    c.SetRootNodeId("china");
    c.SetRootNodeAddress("127.0.0.1");
    c.SetUserNodeId("edge#china");
    QByteArray address;
    int msg, task, web, ws;
    // The three ids fail for different reasons: no hash, no name before the hash, and a root other
    // than china.
    for (const char* id : {"edge", "#china", "edge#japan"})
        EXPECT_FALSE(c.ResolveNode(id, address, msg, task, web, ws)) << id;
    // The root's own id needs no hash and matches in any case. No task port was set, so 5881 is
    // the connection's default.
    EXPECT_TRUE(c.ResolveNode("CHINA", address, msg, task, web, ws));
    EXPECT_EQ(address, QByteArray("127.0.0.1"));
    EXPECT_EQ(task, 5881);
}

TEST(NodeTable, MergeReadsTerminatedLinesAndKeepsOthers) {
    TNodeTable table;
    // Lines end with a carriage return and their columns are split by tabs. The third line has too
    // few columns and no line end, so only two nodes are stored. With an empty second list, the
    // web and ws ports fall back to 1880 and 1881.
    table.MergeNodeList("a#r\tA\t1\t10.0.0.1\t5882\t5881\rb#r\tB\t2\t10.0.0.2\t6882\t6881\rc#r\tC", "");
    auto nodes = table.Snapshot();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].NodeName, QByteArray("B"));
    EXPECT_EQ(nodes[1].TaskPort, 6881);
    EXPECT_EQ(nodes[0].WebPort, 1880);
    EXPECT_EQ(nodes[0].WsPort, 1881);
    table.StoreResolved("a#r", "10.9.9.9", 1, 2, 3, 4);
    table.MergeNodeList("A#R\tA2\t1\t10.0.0.99\t5882\t5881\r", "7000\t7001\r");
    nodes = table.Snapshot();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].NodeName, QByteArray("A2"));
    EXPECT_EQ(nodes[0].WebPort, 7000);
    EXPECT_EQ(nodes[0].ResolvedAddress, QByteArray("0.0.0.0")); // its address changed
    table.MergeNodeList("no line break", "");
    EXPECT_EQ(table.Snapshot().size(), 2u);
}

// The number passed to ApplyNodePush selects the action: 6 adds a node, 7 changes or renames one,
// 8 removes one, 9 handles the root's drop and 10 marks a node offline. The steps build on one
// table, so their order matters.
TEST(NodeTable, PushesRegisterUpdateRemoveAndReset) {
    TNodeTable table;
    TMwParcel push;
    push.PutCipherString("NodeId", "n#r");
    push.PutCipherString("NodeName", "N");
    push.PutCipherString("NodeAddress", "10.1.1.1");
    push.PutInteger("NodeTaskPort", 7001);
    table.ApplyNodePush(6, push);
    ASSERT_TRUE(table.Find("N#R"));
    EXPECT_EQ(table.Find("n#r")->TaskPort, 7001);
    table.StoreResolved("n#r", "10.1.1.1", 1, 7001, 3, 4);

    // OldNodeId finds the entry and NodeId renames it. The resolved address stored under the old
    // id has to move along with it.
    TMwParcel update;
    update.PutCipherString("OldNodeId", "n#r");
    update.PutCipherString("NodeId", "m#r");
    update.PutInteger("NodeTaskPort", 7002);
    table.ApplyNodePush(7, update);
    EXPECT_FALSE(table.Find("n#r"));
    EXPECT_EQ(table.Find("m#r")->TaskPort, 7002);
    EXPECT_EQ(table.Find("m#r")->ResolvedAddress, QByteArray("10.1.1.1"));

    // Going offline keeps the entry but resets its resolved address, which makes m#r one of those
    // removed by the root's drop below.
    TMwParcel offline;
    offline.PutCipherString("OfflineNodeId", "m#r");
    table.ApplyNodePush(10, offline);
    EXPECT_EQ(table.Find("m#r")->ResolvedAddress, QByteArray("0.0.0.0"));

    TMwParcel unknownAddress;
    unknownAddress.PutCipherString("NodeId", "x#r");
    table.ApplyNodePush(6, unknownAddress);
    table.ApplyNodePush(6, push); // n#r with an address
    // The root dropped: entries without an address whose resolution is old (or was reset) go.
    table.ApplyNodePush(9, TMwParcel());
    EXPECT_FALSE(table.Find("x#r"));
    EXPECT_FALSE(table.Find("m#r"));
    EXPECT_TRUE(table.Find("n#r"));
    TMwParcel removal;
    removal.PutCipherString("NodeId", "n#r");
    table.ApplyNodePush(8, removal);
    EXPECT_TRUE(table.Snapshot().empty());
}

TEST(ThreadTimer, FirstCallComesOneIntervalAfterEnabling) {
    std::atomic<int> calls{0};
    std::atomic<qint64> firstAt{0};
    QElapsedTimer clock;
    // Only calls with the expected tag count, and the first of them records its time. Both values
    // are atomic because the test reads them while the timer may be writing.
    TThreadTimer timer(300, 7, [&](int tag) {
        if (tag == 7 && calls++ == 0)
            firstAt = clock.elapsed();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 0); // not enabled yet
    // Started before the timer is enabled, so the measured time cannot come out shorter than the
    // real delay.
    clock.start();
    timer.SetEnabled(true);
    // Waits for the second call because firstAt is stored after the counter goes up; seeing only
    // the first could read it too early.
    while (calls < 2 && clock.elapsed() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(calls, 2);
    EXPECT_GE(firstAt, 300);
    timer.SetEnabled(false);
    const int stopped = calls;
    // Longer than the 300 ms interval, so a timer still running would add a call.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(calls, stopped);
}

// ---- task exchanges against a peer that answers with scripted bytes ----

QByteArray Frame(const QByteArray& image) {
    // A frame is the image's length in decimal, a carriage return and the image itself: 5 bytes
    // "hello" become "5\rhello".
    return QByteArray::number(image.size()) + '\r' + image;
}

// The request's content does not matter here, as the scripted peers read it and drop it.
QByteArray RequestWire() {
    TMwParcel request;
    request.PutInteger("TaskId", 1);
    QByteArray wire;
    request.ToWireBytes(wire);
    return wire;
}

// Returns the answer without its length line. Frame adds that for sending, and the tests compare
// the received response with this bare image.
QByteArray AnswerImage() {
    TMwParcel answer;
    answer.PutBoolean("ProcessResult", true);
    TMemoryStream image;
    answer.SaveToStream(&image);
    return image.Bytes();
}

// Runs each scripted reply through a real exchange. The refused length 33554433 is one more than
// 32 MiB (33554432). Bytes after the announced length do not spoil a good answer, and a failed
// exchange must leave the caller's response as it was.
TEST(TaskExchange, LengthLinesAreCheckedAndPiecesAssembled) {
    const QByteArray image = AnswerImage();
    const struct {
        const char* what;
        QByteArray reply;
        int pieceBytes;
        bool ok;
    } cases[] = {
        {"whole frame", Frame(image), 0, true},
        {"one byte at a time, extra bytes after it", Frame(image) + "trailing", 1, true},
        {"zero length", "0\r" + image, 0, false},
        {"negative", "-5\r" + image, 0, false},
        {"letters", "abc\r" + image, 0, false},
        {"too long", "33554433\r" + image, 0, false},
        {"CR first", "\r" + image, 0, false},
        {"21 bytes without CR", QByteArray(21, '1'), 0, false},
        {"peer closes mid-frame", Frame(image).left(20), 0, false},
    };
    for (const auto& c : cases) {
        // A new peer for each case gives a new port, so no socket from an earlier case can be lent
        // again. The handler returns after one reply, which lets the cut-off case end instead of
        // waiting for the rest.
        ScriptedPeer peer([&](int socket) {
            ScriptedPeer::ReadFrame(socket);
            ScriptedPeer::Write(socket, c.reply, c.pieceBytes);
        });
        QByteArray response = "unchanged";
        EXPECT_EQ(RunTaskAt("127.0.0.1", peer.Port(), RequestWire(), response, 2), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(response, image) << c.what;
        else
            EXPECT_EQ(response, QByteArray("unchanged")) << c.what;
    }
}

TEST(TaskExchange, NobodyListeningFailsAtOnce) {
    QByteArray response;
    EXPECT_FALSE(RunTaskAt("127.0.0.1", 1, RequestWire(), response, 2));
}

TEST(SocketPool, ReusesASocketOnlyAfterTwoSecondsAndNeverAFailedOne) {
    const QByteArray image = AnswerImage();
    ScriptedPeer peer([&](int socket) {
        // Keeps answering on the same socket until a read comes back empty. A peer that served one
        // request per socket could not show reuse.
        for (QByteArray request; !(request = ScriptedPeer::ReadFrame(socket)).isEmpty();)
            ScriptedPeer::Write(socket, Frame(image));
    });
    QByteArray response;
    ASSERT_TRUE(RunTaskAt("127.0.0.1", peer.Port(), RequestWire(), response, 2));
    ASSERT_TRUE(RunTaskAt("127.0.0.1", peer.Port(), RequestWire(), response, 2));
    EXPECT_EQ(peer.Accepted(), 2); // released less than 2 s before: a second socket
    // Moves the clock past the 2 s a released socket must rest, without making the test wait.
    SteadyClock::Advance(std::chrono::milliseconds(2600));
    ASSERT_TRUE(RunTaskAt("127.0.0.1", peer.Port(), RequestWire(), response, 2));
    EXPECT_EQ(peer.Accepted(), 2); // the idle one was lent again
}

TEST(SocketPool, AnIdleSocketIsClosedAfterThirtySeconds) {
    const QByteArray image = AnswerImage();
    std::atomic<bool> closed{false};
    ScriptedPeer peer([&](int socket) {
        ScriptedPeer::ReadFrame(socket);
        ScriptedPeer::Write(socket, Frame(image));
        // Blocks until the pool closes its end or 20 s pass, and so reports the closing from the
        // peer's side.
        closed = ScriptedPeer::WaitClosed(socket, 20000);
    });
    // 31 s is past the idle limit of 30 s. The short real sleep lets the pool close what is left
    // over, so that the count of 1 below means this test's socket alone.
    SteadyClock::Advance(std::chrono::seconds(31)); // sockets of earlier tests go first
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QByteArray response;
    ASSERT_TRUE(RunTaskAt("127.0.0.1", peer.Port(), RequestWire(), response, 2));
    EXPECT_EQ(TaskSocketPool().OpenCount(), 1);
    SteadyClock::Advance(std::chrono::seconds(29));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(closed) << "kept for reuse while idle for less than 30 s";
    EXPECT_EQ(TaskSocketPool().OpenCount(), 1);
    // 29 + 2 = 31 s of idling, now past the limit. The loop then gives the closing up to 100 * 20
    // ms = 2 s of real time.
    SteadyClock::Advance(std::chrono::seconds(2));
    for (int i = 0; i < 100 && !closed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(closed);
    EXPECT_EQ(TaskSocketPool().OpenCount(), 0);
}

// An exchange watching a session stops when the session drops, in either phase, and its socket goes.
TEST(TaskExchange, AnAbortSignalEndsTheExchangeAtOnce) {
    ScriptedPeer silent([](int socket) { ScriptedPeer::WaitClosed(socket, 20000); });
    TAbortSignal drop;
    // Raises the signal from a second thread, since RunTaskAt blocks this one while it waits for
    // an answer.
    std::thread dropper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        drop.Raise();
    });
    QElapsedTimer clock;
    clock.start();
    QByteArray response = "unchanged";
    EXPECT_FALSE(RunTaskAt("127.0.0.1", silent.Port(), RequestWire(), response, 60, &drop));
    // The thread uses drop by reference and must be joined before either goes out of scope.
    dropper.join();
    EXPECT_LT(clock.elapsed(), 30000) << "it ran on towards its 60 s time-out";
    EXPECT_EQ(response, QByteArray("unchanged"));
    // Raised before the exchange: nothing is sent at all (worker code 1).
    TTaskExchange exchange;
    // The signal stays raised from the first part. This socket is acquired directly and not
    // through RunTaskAt, so the test also has to hand it back, which Discard does.
    exchange.CSocket = TaskSocketPool().Acquire("127.0.0.1", silent.Port(), 8);
    exchange.RequestData = RequestWire();
    exchange.Abort = &drop;
    RunTaskExchange(exchange);
    EXPECT_EQ(exchange.ErrorCode, kTaskSendFailed);
    TaskSocketPool().Discard(exchange.CSocket);
}

TEST(NodeTable, HoldsNoMoreThanItsBoundAndCountsWhatItRefuses) {
    TNodeTable table;
    QByteArray nodes;
    // Gives every line a different id and all its columns, so only the bound can keep a line out.
    for (size_t i = 0; i < TNodeTable::kMaxNodes + 10; ++i)
        nodes += "n" + QByteArray::number(qulonglong(i)) + "#r\tN\t1\t10.0.0.1\t1\t2\r";
    const uint64_t linesBefore = CounterValue(TSessionCounter::ListLinesDropped);
    table.MergeNodeList(nodes, "");
    EXPECT_EQ(table.Snapshot().size(), TNodeTable::kMaxNodes);
    EXPECT_EQ(CounterValue(TSessionCounter::ListLinesDropped) - linesBefore, 10u) << "lines beyond those read";
    // Read after the merge, so the difference counts only the push that follows. Surplus list
    // lines go to the other counter.
    const uint64_t fullBefore = CounterValue(TSessionCounter::NodeTableFull);
    TMwParcel push;
    push.PutCipherString("NodeId", "late#r");
    table.ApplyNodePush(6, push);
    EXPECT_EQ(table.Snapshot().size(), TNodeTable::kMaxNodes);
    EXPECT_EQ(CounterValue(TSessionCounter::NodeTableFull) - fullBefore, 1u) << "a push to the full table";
    table.MergeNodeList("N0#R\tRenamed\t1\t10.0.0.1\t1\t2\r", ""); // known entries still change
    EXPECT_EQ(table.Find("n0#r")->NodeName, QByteArray("Renamed"));
    EXPECT_EQ(table.Find("n0#r")->NodeId, QByteArray("n0#r")) << "the id keeps its first letters";
}

// A list of bare line ends as long as a frame may hold is read up to the bound, without copying it
// line by line.
TEST(NodeTable, AFloodOfEmptyLinesIsReadUpToTheBound) {
    // 32 << 20 is 33554432 bytes, each one a line of its own, so counting lines and counting bytes
    // give the same number for what is left unread.
    const QByteArray flood(32 << 20, '\r');
    qsizetype unread = 0;
    EXPECT_TRUE(ReadNodeLists(flood, flood, &unread).empty()); // no line has its columns
    EXPECT_EQ(unread, flood.size() - kMaxListLines);
    // Unlike the node lists, the load list yields an entry even for an empty line, so its size
    // equals the bound.
    EXPECT_TRUE(ReadLoadList(flood, &unread).size() == size_t(kMaxListLines));
}

TEST(ParcelRing, ARingWithABudgetRefusesWhatWouldTakeItPast) {
    TParcelRing ring(8, 1000, [](const std::unique_ptr<TMwParcel>&) { return qint64(400); });
    EXPECT_TRUE(ring.Put(std::make_unique<TMwParcel>()));
    EXPECT_TRUE(ring.Put(std::make_unique<TMwParcel>()));
    // Six of eight slots are still free; the byte budget alone refuses this one.
    EXPECT_FALSE(ring.Put(std::make_unique<TMwParcel>())) << "1200 bytes > 1000";
    EXPECT_EQ(ring.Bytes(), 800);
    ring.Take();
    EXPECT_TRUE(ring.Put(std::make_unique<TMwParcel>()));
    // One item of 400 bytes exceeds the whole budget of 100. Refusing it on an empty ring would
    // mean it could never pass.
    TParcelRing small(8, 100, [](const std::unique_ptr<TMwParcel>&) { return qint64(400); });
    EXPECT_TRUE(small.Put(std::make_unique<TMwParcel>())) << "an empty ring takes one item whatever its size";
}

} // namespace
