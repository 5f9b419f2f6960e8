#include "DbAccessor.h"
#include "InvalidBoxes.h"
#include "MsgReceiver.h"
#include "PumpWait.h"
#include "RemoteIniFile.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceProperties, EveryTaskTimeoutAcceptsOneTo300Seconds) {
    InvalidBoxes boxes;
    TMsgReceiver receiver;
    TDBAccessor accessor;
    TRemoteIniFile ini;
    const std::vector<std::pair<std::function<void(int)>, std::function<int()>>> timeouts = {
        {[&](int v) { receiver.SetTaskTimeout(v); }, [&] { return receiver.TaskTimeout(); }},
        {[&](int v) { accessor.SetTaskTimeout(v); }, [&] { return accessor.TaskTimeout(); }},
        {[&](int v) { ini.SetTaskTimeout(v); }, [&] { return ini.TaskTimeout(); }},
    };
    for (const auto& [set, get] : timeouts) {
        EXPECT_EQ(get(), 30);
        set(300);
        set(0);
        set(301);
        EXPECT_EQ(get(), 300);
        set(1);
        EXPECT_EQ(get(), 1);
        EXPECT_EQ(boxes.Take(), QStringList(2, "Invalid value! (Must be 1-300 seconds)"));
    }
}

TEST(DBAPool, LendsFreshAccessorsUpToMaxObjects) {
    TDBAPool pool;
    std::vector<TDBAccessor*> lent;
    for (int i = 0; i < 10; ++i)
        lent.push_back(pool.BorrowAccessor());
    EXPECT_EQ(pool.BorrowAccessor(), nullptr);
    EXPECT_EQ(lent[3]->Tag, 3);
    lent[3]->SetTargetDatabaseId("changed");
    pool.ReturnAccessor(lent[3]); // from the middle: a free slot stays
    EXPECT_EQ(pool.SlotCount(), 10);
    TDBAccessor* again = pool.BorrowAccessor();
    EXPECT_EQ(again->Tag, 3);
    EXPECT_EQ(again->TargetDatabaseId(), QByteArray()); // always a fresh one
    pool.ReturnAccessor(lent[9]);
    pool.ReturnAccessor(lent[8]);
    EXPECT_EQ(pool.SlotCount(), 8); // the table shrinks from its end
    EXPECT_EQ(pool.Lent(), 8);
}

TEST(DBAPool, MinAndMaxObjectsFollowTheirRules) {
    InvalidBoxes boxes;
    TDBAPool pool;
    pool.SetMinObjects(17);
    pool.SetMaxObjects(65);
    EXPECT_EQ(boxes.Take(), QStringList({"Invalid value! (1-16 be allowed)", "Invalid value! (1-64 be allowed)"}));
    pool.SetMinObjects(4);
    pool.SetMaxObjects(4);
    EXPECT_EQ(pool.MaxObjects(), 4);
    pool.SetMaxObjects(3);
    EXPECT_EQ(boxes.Take(), QStringList{"Invalid value! (MaxObjects must be higher than MinObjects)"});
    pool.SetMinObjects(8);
    EXPECT_EQ(pool.MaxObjects(), 8); // raised with the minimum
    TDBAccessor* accessor = pool.BorrowAccessor();
    pool.SetMaxObjects(20);
    EXPECT_EQ(boxes.Take(), QStringList{"Can not change this property when objects have be allocated."});
    pool.ReturnAccessor(accessor);
}

TEST(DbAccessor, NotReadyFailsWithoutAnEventAndErrorsAreTakenOnce) {
    TDBAccessor accessor;
    int fails = 0;
    accessor.OnCommandFail = [&](TDBAccessor*) { ++fails; };
    TUserConnection connection; // not connected
    accessor.SetUserConnection(&connection);
    accessor.SetTargetNodeId("china");
    accessor.SetTargetDatabaseId("  \t");
    int rows = -1;
    EXPECT_FALSE(accessor.ExecuteSQL("select 1", rows));
    EXPECT_EQ(rows, -1);
    EXPECT_EQ(fails, 0);
    QByteArray code, text;
    accessor.GetLastErrorInfo(code, text);
    EXPECT_EQ(code, QByteArray("0210705"));
    EXPECT_EQ(text, QByteArray("System not ready to commit task."));
    accessor.GetLastErrorInfo(code, text);
    EXPECT_TRUE(code.isEmpty() && text.isEmpty());
}

TEST(RemoteIniFile, WithoutAConnectionOrTargetNothingIsSentAndTheValueStays) {
    TRemoteIniFile ini;
    QString value = "unchanged";
    EXPECT_FALSE(ini.ReadString("ver", "vernumber", "0", value));
    TUserConnection connection;
    ini.SetUserConn(&connection);
    EXPECT_FALSE(ini.ReadString("ver", "vernumber", "0", value));
    EXPECT_EQ(value, "unchanged");
    ini.SetDllPassword("secret");
    ini.SetDllPassword(" secret ");
    EXPECT_EQ(ini.DllPassword(), QByteArray("secret"));
}

// ---- the receiver, fed as the connection feeds it ----

class Receiver : public testing::Test {
protected:
    void SetUp() override {
        receiver.SetUserConnection(&connection);
        receiver.SetActive(true);
        receiver.OnAllConnectionsMessage = [this](TMsgReceiver*, TMwParcel& message, const QString& from) {
            events << "all:" + from + ":" + message.GetText("title");
        };
    }
    void Push(TMwParcel& message, const QByteArray& from = "someone") {
        ASSERT_TRUE(connection.OnMessageArrived) << "the receiver is hooked in";
        connection.OnMessageArrived(message, from);
    }
    void Deliver() { PumpWait(150); }

    TUserConnection connection;
    TMsgReceiver receiver;
    QStringList events;
};

std::unique_ptr<TMwParcel> News(int responseId, const QString& title) {
    auto message = std::make_unique<TMwParcel>();
    message->PutInteger("ResponseId", responseId);
    message->PutText("title", title);
    return message;
}

TEST(MsgReceiverActivation, NeedsAConnection) {
    TMsgReceiver receiver;
    receiver.SetActive(true);
    EXPECT_FALSE(receiver.Active());
    TUserConnection connection;
    receiver.SetUserConnection(&connection);
    receiver.SetActive(true);
    EXPECT_TRUE(receiver.Active());
    EXPECT_TRUE(connection.OnMessageArrived);
    receiver.SetActive(false);
    EXPECT_FALSE(connection.OnMessageArrived);
}

TEST_F(Receiver, The513thUndeliveredMessageIsDropped) {
    for (int i = 0; i < 513; ++i) {
        auto message = News(22, QString::number(i));
        Push(*message);
    }
    EXPECT_EQ(receiver.QueuedMessages(), 512);
    Deliver();
    ASSERT_EQ(events.size(), 512);
    EXPECT_EQ(events.first(), "all:someone:0");
    EXPECT_EQ(events.last(), "all:someone:511");
}

TEST_F(Receiver, NewsWithAPluginSenderDeliversItsBody) {
    auto plain = News(22, "plain");
    Push(*plain);
    TMwParcel body; // bodies keep the default key
    body.PutText("title", "inner");
    auto wrapped = News(22, "outer");
    wrapped->SetCipherKey(connection.TransferKey());
    wrapped->PutCipherString("FromPluginId", "plugin");
    wrapped->PutParcel("MessageBody", &body);
    Push(*wrapped, "plugin");
    Deliver();
    EXPECT_EQ(events, QStringList({"all:someone:plain", "all:plugin:inner"}));
}

TEST_F(Receiver, WorkflowMessagesFireOnlyTheWorkflowEvent) {
    std::vector<std::tuple<TActionType, QString, QString>> actions;
    receiver.OnWorkflowAction = [&](TMsgReceiver*, TActionType type, const QString& flow, const QString& task) {
        actions.emplace_back(type, flow, task);
    };
    auto flow = News(22, "flow");
    flow->PutBoolean("$IsWorkflowMsg$", true);
    flow->PutInteger("ActionType", 0x103); // the low byte counts
    flow->PutRawString("FlowInstanceId", "F-7");
    flow->PutRawString("TaskId", "T-9");
    Push(*flow);
    Deliver();
    EXPECT_TRUE(events.isEmpty());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], std::make_tuple(wfReject, QString("F-7"), QString("T-9")));
}

TEST_F(Receiver, EachResponseIdFiresItsEvent) {
    auto cipher = [this](TMwParcel& parcel, const char* name, const char* value) {
        parcel.SetCipherKey(connection.TransferKey());
        parcel.PutCipherString(name, value);
    };
    QStringList seen;
    receiver.OnOneUserLargeMessage = [&](TMsgReceiver*, const QString& id, const QString& from) {
        seen << "large:" + id + ":" + from;
    };
    receiver.OnOneUserMessage = [&](TMsgReceiver*, TMwParcel&, const QString&) { seen << "one"; };
    receiver.OnNodeUpdated = [&](TMsgReceiver*, const QString& a, const QString& b) { seen << "node:" + a + ">" + b; };
    receiver.OnRootNodeDropped = [&](TMsgReceiver*) { seen << "dropped"; };
    receiver.OnUserGroupLargeMessage = [&](TMsgReceiver*, const QString& g, const QString& id) {
        seen << "grouplarge:" + g + ":" + id;
    };
    receiver.OnUserGroupMessage = [&](TMsgReceiver*, const QString& g, TMwParcel&) { seen << "group:" + g; };
    receiver.OnGroupMemberJoin = [&](TMsgReceiver*, const QString& g, const QString& u, const QString& n) {
        seen << "join:" + g + ":" + u + ":" + n;
    };

    auto large = News(4, "");
    cipher(*large, "Sys_Msg_Id", "big-1");
    auto one = News(4, "");
    auto updated = News(7, "");
    cipher(*updated, "OldNodeId", "a#r");
    cipher(*updated, "NodeId", "b#r");
    auto dropped = News(9, "");
    auto groupLarge = News(20, "");
    cipher(*groupLarge, "GroupId", "g1");
    cipher(*groupLarge, "LargeMessageId", "L9");
    auto groupWithoutBody = News(20, ""); // no body: nothing fires
    cipher(*groupWithoutBody, "GroupId", "g2");
    auto join = News(17, "");
    cipher(*join, "GroupId", "g3");
    cipher(*join, "JoinUserId", "u1");
    cipher(*join, "JoinUserName", "Ann");
    auto supplanted = News(12, ""); // not an event of the receiver
    for (auto* message : {large.get(), one.get(), updated.get(), dropped.get(), groupLarge.get(),
                          groupWithoutBody.get(), join.get(), supplanted.get()})
        Push(*message, "sender");
    Deliver();
    EXPECT_EQ(seen, QStringList({"large:big-1:sender", "one", "node:a#r>b#r", "dropped", "grouplarge:g1:L9",
                                 "join:g3:u1:Ann"}));
}

TEST_F(Receiver, DeactivationDropsWhatIsQueued) {
    auto message = News(22, "late");
    Push(*message);
    receiver.SetActive(false);
    Deliver();
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(receiver.QueuedMessages(), 0);
}

} // namespace
