/*
 * Checks a user connection without any server: the bound of its request ring, the values its
 * setters accept, how node addresses follow node ids, and the codes that a failed connect or login
 * leaves behind. Refused values are seen through InvalidBoxes, whose Take hands over the messages
 * gathered since the last call, so each check counts only its own.
 */
#include "UserConnection.h"
#include "InvalidBoxes.h"

#include <gtest/gtest.h>

namespace {

TEST(UserConnectionRings, The65thQueuedRequestIsRefused) {
    TUserConnection connection; // not connected: nothing drains the request ring
    for (int i = 0; i < TUserConnection::kRequestSlots; ++i)
        ASSERT_TRUE(connection.EnqueueRequest(connection.NewParcel()));
    EXPECT_FALSE(connection.EnqueueRequest(connection.NewParcel()));
    EXPECT_EQ(connection.PendingRequests(), 64);
}

TEST(UserConnectionProperties, RefusedValuesShowInvalidAndKeepTheOldValue) {
    InvalidBoxes boxes;
    TUserConnection c;
    c.SetRootNodeId("china");
    // One value with a space and one with a hash, so exactly two messages are expected below.
    for (const char* bad : {"ch ina", "chi#na"})
        c.SetRootNodeId(bad);
    EXPECT_EQ(c.RootNodeId(), QByteArray("china"));
    EXPECT_EQ(boxes.Take(), QStringList(2, "Invalid root node id (do not includes space or #, please)! "));
    c.SetRootNodeId("");
    EXPECT_EQ(c.RootNodeId(), QByteArray());
    c.SetRootNodeId("china");

    c.SetRootNodeAddress("0.0.0.0");
    c.SetStandbyRootNodeAddress("0.0.0.0");
    EXPECT_EQ(boxes.Take().size(), 2);
    c.SetUserNodeAddress("0.0.0.0");
    EXPECT_EQ(c.UserNodeAddress(), QByteArray("0.0.0.0"));
    EXPECT_TRUE(boxes.Take().isEmpty());

    // Each row pairs a setter and its getter with the lowest and highest value allowed, so one
    // loop can test both edges of every range.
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
    for (const auto& range : ranges) {
        // Both limits must be accepted, and the high one goes last so that it is the value to be
        // kept. For the heartbeat, 15 and 300 pass, 14 and 301 are refused with a message each,
        // and 300 stays.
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
    // Node ids compare without regard to case, so this makes the user node the root, and it takes
    // over the root's address. From here a change of either address shows in the other.
    c.SetUserNodeId("CHINA");
    EXPECT_EQ(c.UserNodeAddress(), QByteArray("10.0.0.1"));
    c.SetUserNodeAddress("10.0.0.2");
    EXPECT_EQ(c.RootNodeAddress(), QByteArray("10.0.0.2"));
    c.SetUserNodeId("edge#china");
    EXPECT_EQ(c.UserNodeAddress(), QByteArray()); // it held the root's address: cleared
    c.SetUserId("admin");
    // An id that differs only in case counts as the same one, so the first spelling stays.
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
    EXPECT_FALSE(c.Connect()); // both addresses unknown
    EXPECT_EQ(c.LastErrorCode(), QByteArray("01001"));
    EXPECT_EQ(c.LastErrorText(), QByteArray("Invalid properties of userconnection component."));
    EXPECT_EQ(fails, 1);
    EXPECT_FALSE(c.Login());
    EXPECT_EQ(c.LastErrorCode(), QByteArray("02001"));
    // Disconnecting succeeds even though no connection was ever made.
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
    // Three ways to fail: no hash at all, nothing before the hash, and a root name that is not
    // this connection's root.
    for (const char* id : {"edge", "#china", "edge#japan"})
        EXPECT_FALSE(c.ResolveNode(id, address, msg, task, web, ws)) << id;
    // The root's own id needs no hash and matches in any case. The task port comes back as 5881
    // although the test sets none.
    EXPECT_TRUE(c.ResolveNode("CHINA", address, msg, task, web, ws));
    EXPECT_EQ(address, QByteArray("127.0.0.1"));
    EXPECT_EQ(task, 5881);
}

} // namespace
