// The protocol's vocabulary: what one end writes, the other reads back.
#include "MwErrors.h"
#include "MwProtocol.h"

#include <gtest/gtest.h>

namespace {

// The error kind decides what becomes of the detail: ConnectFailed sets it between the brackets,
// LoginRejected uses it as the whole message, and NotATask without a detail gives an empty text.
TEST(ErrorTexts, TheDetailFillsItsPlaceOrStandsAlone) {
    EXPECT_EQ(MwErrorText(MwError::ConnectFailed, "10.0.0.1:5882"), "Connect to server [10.0.0.1:5882] failed.");
    EXPECT_EQ(MwErrorText(MwError::LoginTimeout), "Login timeout.");
    EXPECT_EQ(MwErrorText(MwError::LoginRejected, "Wrong password."), "Wrong password.");
    EXPECT_EQ(MwErrorText(MwError::NotATask), "");
}

TEST(NodeLists, WhatTheServerWritesTheClientReadsBack) {
    const std::vector<TNodeListEntry> nodes = {
        {"china", "Freightdesk node", 0, "127.0.0.1", 5882, 5881, 1880, 1881},
        {"edge#china", "edge", 1, "edge.example", 6882, 6881, 7003, 7004},
        {"empty#china", "", 2, "0.0.0.0", 1, 2, 3, 4},
    };
    QByteArray nodeList, portList;
    // Each node is split over two lists: six columns go to the node list, WebPort and WsPort to
    // the port list. The port lines carry no node id, so line n of one list belongs to line n of
    // the other, and both have to keep the same order.
    WriteNodeLists(nodes, nodeList, portList);
    EXPECT_TRUE(nodeList.startsWith("china\tFreightdesk node\t0\t127.0.0.1\t5882\t5881\r"));
    EXPECT_TRUE(portList.startsWith("1880\t1881\r7003\t7004\r"));
    const std::vector<TNodeListEntry> read = ReadNodeLists(nodeList, portList);
    // The loop below indexes read by the positions of nodes, so a size mismatch has to stop the
    // test here.
    ASSERT_EQ(read.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(read[i].NodeId, nodes[i].NodeId);
        EXPECT_EQ(read[i].NodeName, nodes[i].NodeName);
        EXPECT_EQ(read[i].NodeType, nodes[i].NodeType);
        EXPECT_EQ(read[i].NodeAddress, nodes[i].NodeAddress);
        EXPECT_EQ(read[i].MsgPort, nodes[i].MsgPort);
        EXPECT_EQ(read[i].TaskPort, nodes[i].TaskPort);
        EXPECT_EQ(read[i].WebPort, nodes[i].WebPort);
        EXPECT_EQ(read[i].WsPort, nodes[i].WsPort);
    }
}

TEST(NodeLists, ReadingFollowsTheLineRules) {
    // A line counts once its CR has come, so a list cut off in mid-line loses its last node. A
    // node without a port line gets WebPort 1880, while a line of too few columns is skipped and
    // reading goes on behind it.
    const struct {
        const char* what;
        QByteArray nodeList, portList;
        std::vector<std::pair<QByteArray, int>> idAndWebPort;
    } cases[] = {
        {"no CR at all", "a#r\tA\t1\t10.0.0.1\t1\t2", "", {}},
        {"a last line without its CR", "a#r\tA\t1\t10.0.0.1\t1\t2\rb#r\tB\t1\t10.0.0.2\t1\t2", "", {{"a#r", 1880}}},
        {"no port list: 1880 and 1881", "a#r\tA\t1\t10.0.0.1\t1\t2\r", "", {{"a#r", 1880}}},
        {"fewer port lines than node lines",
         "a#r\tA\t1\tx\t1\t2\rb#r\tB\t1\ty\t1\t2\r",
         "9\t8\r",
         {{"a#r", 9}, {"b#r", 1880}}},
        {"a line of too few columns is passed over", "short\tline\rb#r\tB\t1\ty\t1\t2\r", "", {{"b#r", 1880}}},
    };
    for (const auto& c : cases) {
        const std::vector<TNodeListEntry> read = ReadNodeLists(c.nodeList, c.portList);
        ASSERT_EQ(read.size(), c.idAndWebPort.size()) << c.what;
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].NodeId, c.idAndWebPort[i].first) << c.what;
            EXPECT_EQ(read[i].WebPort, c.idAndWebPort[i].second) << c.what;
        }
    }
}

TEST(LoadLists, WhatTheServerWritesTheClientReadsBack) {
    const std::vector<TLoadNodeRecord> nodes = {
        {"china", "127.0.0.1", 5882, 5881, 1880, 1881, 3, ""},
        {"edge#china", "10.1.2.3", 6882, 6881, 7003, 7004, 12.5, "spare\tcapacity"},
    };
    const QByteArray list = WriteLoadList(nodes);
    // The load is written with two decimals, 3 as 3.00, and an empty balance still leaves its tab
    // before the CR. Being the last column, the balance may hold tabs itself, as the second node
    // shows.
    EXPECT_TRUE(list.startsWith("china\t127.0.0.1\t5882\t5881\t1880\t1881\t3.00\t\r"));
    const std::vector<TLoadNodeRecord> read = ReadLoadList(list);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].NodeId, QByteArray("edge#china"));
    EXPECT_EQ(read[1].TaskPort, 6881);
    EXPECT_DOUBLE_EQ(read[1].Load, 12.5);
    EXPECT_EQ(read[1].Balance, QByteArray("spare\tcapacity")); // the balance runs to the end of the line
    EXPECT_TRUE(ReadLoadList("no line break").empty());
}

TEST(ResponseRoutes, EveryResponseIdHasItsRoute) {
    // Ids 1 to 26 appear once each, together with the outliers 8888 and 9999. The last row probes
    // the edges: 0 and 27 around the block, 8887 and 10000 beside the outliers, and a negative id.
    const std::vector<std::pair<std::vector<int>, TResponseRoute>> table = {
        {{1}, TResponseRoute::LoginAnswer},
        {{2}, TResponseRoute::HeartbeatAnswer},
        {{3}, TResponseRoute::LogoutAnswer},
        {{4, 5, 22, 23, 24, 25, 26}, TResponseRoute::FromUser},
        {{21}, TResponseRoute::FromPlugin},
        {{6, 7, 8, 9, 10}, TResponseRoute::NodePush},
        {{11, 13, 14, 15, 16, 17, 18}, TResponseRoute::System},
        {{19, 20}, TResponseRoute::SystemRpc},
        {{12}, TResponseRoute::Supplanted},
        {{8888}, TResponseRoute::LoadAnswer},
        {{9999}, TResponseRoute::Welcome},
        {{0, 27, 100, 8887, 10000, -1}, TResponseRoute::Unknown},
    };
    for (const auto& [ids, route] : table)
        for (int id : ids)
            EXPECT_EQ(RouteOf(id), route) << "ResponseId " << id;
}

} // namespace
