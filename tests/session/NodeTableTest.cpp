/*
 * Checks a node table fed from two sides: text lists merged by MergeNodeList, and single pushes
 * whose number picks the action in ApplyNodePush (6 registers, 7 updates, 8 removes, 9 resets, 10
 * marks offline). Results are read back through Snapshot and Find. Steps within a test build on
 * each other, since addresses stored by StoreResolved must be there before a later merge or push
 * can keep or reset them. The last test calls the list readers directly, without a table.
 */
#include "NodeTable.h"
#include "SessionDiagnostics.h"

#include <gtest/gtest.h>

namespace {

TEST(NodeTable, MergeReadsTerminatedLinesAndKeepsOthers) {
    TNodeTable table;
    // Tabs part the columns and \r ends a line. The third line has no \r and too few columns, so
    // two nodes result.
    table.MergeNodeList("a#r\tA\t1\t10.0.0.1\t5882\t5881\rb#r\tB\t2\t10.0.0.2\t6882\t6881\rc#r\tC", "");
    auto nodes = table.Snapshot();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].NodeName, QByteArray("B"));
    EXPECT_EQ(nodes[1].TaskPort, 6881);
    // The second list is empty, so the web ports fall back to 1880 and 1881.
    EXPECT_EQ(nodes[0].WebPort, 1880);
    EXPECT_EQ(nodes[0].WsPort, 1881);
    table.StoreResolved("a#r", "10.9.9.9", 1, 2, 3, 4);
    // A#R finds a#r despite its case, and 7000 and 7001 come from the second list. b#r is not in
    // this list but stays, as a merge removes nothing here.
    table.MergeNodeList("A#R\tA2\t1\t10.0.0.99\t5882\t5881\r", "7000\t7001\r");
    nodes = table.Snapshot();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].NodeName, QByteArray("A2"));
    EXPECT_EQ(nodes[0].WebPort, 7000);
    EXPECT_EQ(nodes[0].ResolvedAddress, QByteArray("0.0.0.0")); // its address changed
    table.MergeNodeList("no line break", "");
    EXPECT_EQ(table.Snapshot().size(), 2u);
}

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
    // Stored before the update, so that the rename below has a resolved address to carry over.
    table.StoreResolved("n#r", "10.1.1.1", 1, 7001, 3, 4);

    // OldNodeId finds the entry and NodeId renames it. With no address in the push, the resolved
    // one is kept.
    TMwParcel update;
    update.PutCipherString("OldNodeId", "n#r");
    update.PutCipherString("NodeId", "m#r");
    update.PutInteger("NodeTaskPort", 7002);
    table.ApplyNodePush(7, update);
    EXPECT_FALSE(table.Find("n#r"));
    EXPECT_EQ(table.Find("m#r")->TaskPort, 7002);
    EXPECT_EQ(table.Find("m#r")->ResolvedAddress, QByteArray("10.1.1.1"));

    TMwParcel offline;
    offline.PutCipherString("OfflineNodeId", "m#r");
    table.ApplyNodePush(10, offline);
    EXPECT_EQ(table.Find("m#r")->ResolvedAddress, QByteArray("0.0.0.0"));

    TMwParcel unknownAddress;
    unknownAddress.PutCipherString("NodeId", "x#r");
    table.ApplyNodePush(6, unknownAddress);
    // n#r is free again since the rename, so this adds a third entry beside m#r and x#r; of these
    // only n#r survives the reset.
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

TEST(NodeTable, HoldsNoMoreThanItsBoundAndCountsWhatItRefuses) {
    TNodeTable table;
    QByteArray nodes;
    for (size_t i = 0; i < TNodeTable::kMaxNodes + 10; ++i)
        nodes += "n" + QByteArray::number(qulonglong(i)) + "#r\tN\t1\t10.0.0.1\t1\t2\r";
    // The counters are not the table's own and may already hold counts, so differences are
    // compared.
    const uint64_t linesBefore = CounterValue(TSessionCounter::ListLinesDropped);
    table.MergeNodeList(nodes, "");
    EXPECT_EQ(table.Snapshot().size(), TNodeTable::kMaxNodes);
    EXPECT_EQ(CounterValue(TSessionCounter::ListLinesDropped) - linesBefore, 10u) << "lines beyond those read";
    const uint64_t fullBefore = CounterValue(TSessionCounter::NodeTableFull);
    // A push refused by a full table counts under NodeTableFull, not as a dropped list line.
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
    const QByteArray flood(32 << 20, '\r');
    qsizetype unread = 0;
    EXPECT_TRUE(ReadNodeLists(flood, flood, &unread).empty()); // no line has its columns
    // Each line is a single \r, so bytes left over equal lines left over.
    EXPECT_EQ(unread, flood.size() - kMaxListLines);
    // Unlike the node lists, the load list yields an entry even for an empty line.
    EXPECT_TRUE(ReadLoadList(flood, &unread).size() == size_t(kMaxListLines));
}

} // namespace
