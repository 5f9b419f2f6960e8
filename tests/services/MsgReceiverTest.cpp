// The message receiver, fed as the connection feeds it: the queue's bound, the
// events each ResponseId fires, plug-in bodies, workflow messages, deactivation.
#include "MsgReceiver.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

namespace {

// The connection in this fixture is never connected to a server. SetActive hooks the receiver into
// OnMessageArrived, and the tests call that hook themselves.
class Receiver : public testing::Test {
protected:
    void SetUp() override {
        // The connection has to be set first: SetActive(true) without one leaves the receiver
        // inactive, and no hook would be there for Push.
        receiver.SetUserConnection(&connection);
        receiver.SetActive(true);
        receiver.OnAllConnectionsMessage = [this](TMsgReceiver*, TMwParcel& message, const QString& from) {
            events << "all:" + from + ":" + message.GetText("title");
        };
    }
    // A failed assertion here leaves only this helper, not the calling test, but it does so before
    // the missing hook would be called.
    void Push(TMwParcel& message, const QByteArray& from = "someone") {
        ASSERT_TRUE(connection.OnMessageArrived) << "the receiver is hooked in";
        connection.OnMessageArrived(message, from);
    }
    // What is queued goes out on this thread's next dispatch.
    void Deliver() {
        // The wait ends as soon as the queue is empty and fails after 5000 ms, so the tests need
        // no fixed delay.
        ASSERT_TRUE(WaitFor([this] { return receiver.QueuedMessages() == 0; }, 5000));
    }

    // Members are destroyed in reverse order, so the receiver goes before the connection it points
    // to. Keep the connection declared first.
    TUserConnection connection;
    TMsgReceiver receiver;
    QStringList events;
};

// ResponseId selects the event. No cipher key is set here, so a test that adds enciphered fields
// must set the key itself.
std::unique_ptr<TMwParcel> News(int responseId, const QString& title) {
    auto message = std::make_unique<TMwParcel>();
    message->PutInteger("ResponseId", responseId);
    message->PutText("title", title);
    return message;
}

TEST(MsgReceiverActivation, NeedsAConnection) {
    TMsgReceiver receiver;
    receiver.SetActive(true);
    // Activation without a connection is refused quietly: Active() simply stays false. The same
    // call works once a connection is set, and deactivation empties the hook again.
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
    // Nothing is delivered inside the loop, so the queue can fill up. Titles run from 0 to 512;
    // the queue takes 0 to 511 and the last one is lost, which means the newest message is dropped
    // and not the oldest.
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
    // The key must be set before PutCipherString, and it must be the connection's TransferKey,
    // since the receiver has to read FromPluginId back.
    wrapped->SetCipherKey(connection.TransferKey());
    wrapped->PutCipherString("FromPluginId", "plugin");
    wrapped->PutParcel("MessageBody", &body);
    Push(*wrapped, "plugin");
    Deliver();
    // The wrapped message is reported as "inner", not "outer": with FromPluginId present the
    // handler gets the MessageBody parcel in place of the message around it. The plain message
    // shows the other case, and the order of arrival is kept.
    EXPECT_EQ(events, QStringList({"all:someone:plain", "all:plugin:inner"}));
}

TEST_F(Receiver, WorkflowMessagesFireOnlyTheWorkflowEvent) {
    std::vector<std::tuple<TActionType, QString, QString>> actions;
    receiver.OnWorkflowAction = [&](TMsgReceiver*, TActionType type, const QString& flow, const QString& task) {
        actions.emplace_back(type, flow, task);
    };
    auto flow = News(22, "flow");
    flow->PutBoolean("$IsWorkflowMsg$", true);
    // 0x103 is 259; its low byte is 3, the value expected as wfReject below.
    flow->PutInteger("ActionType", 0x103); // the low byte counts
    flow->PutRawString("FlowInstanceId", "F-7");
    flow->PutRawString("TaskId", "T-9");
    Push(*flow);
    Deliver();
    // The fixture's OnAllConnectionsMessage handler is still set and ResponseId is 22, so the
    // empty list shows that the workflow event replaces the usual one.
    EXPECT_TRUE(events.isEmpty());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], std::make_tuple(wfReject, QString("F-7"), QString("T-9")));
}

// One row per ResponseId: each names its own event and arguments (or none), so that no two can
// trade places unnoticed.
TEST_F(Receiver, EachResponseIdFiresItsOwnEventWithItsArguments) {
    QStringList seen;
    // These factories build handlers that write their event's name and arguments into seen. The
    // name is captured by value, because the parameter is gone once the factory returns, while
    // seen is shared by reference and outlives the deliveries.
    auto parcelEvent = [&](const char* name) {
        return [&seen, name](TMsgReceiver*, TMwParcel& message, const QString& from) {
            seen << QString("%1(%2,%3)").arg(name, message.GetText("title"), from);
        };
    };
    auto idEvent = [&](const char* name) {
        return [&seen, name](TMsgReceiver*, const QString& id) { seen << QString("%1(%2)").arg(name, id); };
    };
    auto twoIdEvent = [&](const char* name) {
        return [&seen, name](TMsgReceiver*, const QString& a, const QString& b) {
            seen << QString("%1(%2,%3)").arg(name, a, b);
        };
    };
    // All these handlers stay set for every row, so a message that fires a wrong or an additional
    // event leaves an unexpected entry in seen. The fixture's own OnAllConnectionsMessage handler
    // is replaced here.
    receiver.OnOneUserMessage = parcelEvent("OneUser");
    receiver.OnMultiUserMessage = parcelEvent("MultiUser");
    receiver.OnAllConnectionsMessage = parcelEvent("AllConnections");
    receiver.OnOneConnectionMessage = parcelEvent("OneConnection");
    receiver.OnIntPropConnectionsMessage = parcelEvent("IntPropConnections");
    receiver.OnStrPropConnectionsMessage = parcelEvent("StrPropConnections");
    receiver.OnRoleIdConnectionsMessage = parcelEvent("RoleIdConnections");
    receiver.OnCallbackMessage = parcelEvent("Callback");
    receiver.OnOneUserLargeMessage = twoIdEvent("OneUserLarge");
    receiver.OnNodeRegistered = idEvent("NodeRegistered");
    receiver.OnNodeUpdated = twoIdEvent("NodeUpdated");
    receiver.OnNodeRemoved = idEvent("NodeRemoved");
    receiver.OnNodeOffline = idEvent("NodeOffline");
    receiver.OnRootNodeDropped = [&](TMsgReceiver*) { seen << "RootNodeDropped()"; };
    receiver.OnRootNodeConnected = [&](TMsgReceiver*) { seen << "RootNodeConnected()"; };
    receiver.OnUserGroupUpdated = twoIdEvent("UserGroupUpdated");
    receiver.OnUserGroupRemoved = idEvent("UserGroupRemoved");
    receiver.OnGroupMemberJoin = [&](TMsgReceiver*, const QString& g, const QString& u, const QString& n) {
        seen << QString("GroupMemberJoin(%1,%2,%3)").arg(g, u, n);
    };
    receiver.OnGroupMemberQuit = twoIdEvent("GroupMemberQuit");
    receiver.OnUserGroupMessage = [&](TMsgReceiver*, const QString& g, TMwParcel& body) {
        seen << QString("UserGroupMessage(%1,%2)").arg(g, body.GetText("title"));
    };
    receiver.OnUserGroupLargeMessage = twoIdEvent("UserGroupLarge");
    receiver.OnWorkflowAction = [&](TMsgReceiver*, TActionType type, const QString& flow, const QString& task) {
        // The number fills %1 first; the two-string arg then fills %2 and %3 in one pass.
        seen << QString("WorkflowAction(%1,%2,%3)").arg(int(type)).arg(flow, task);
    };

    struct Row {
        int responseId;
        std::vector<std::pair<const char*, const char*>> ciphered; // enciphered string fields
        const char* bodyTitle;                                     // a "MessageBody" parcel with this title
        bool workflow;                                             // "$IsWorkflowMsg$" where the event reads it
        const char* expected;                                      // "" when nothing fires
    };
    // Some ids appear more than once because a field decides between events: with 4, Sys_Msg_Id
    // turns OneUser into OneUserLarge; with 20, LargeMessageId or a body picks the event, and
    // neither means none. The ids 12, 13, 14, 19 and 27 must stay silent.
    const Row rows[] = {
        {4, {}, nullptr, false, "OneUser(t,from)"},
        {4, {{"Sys_Msg_Id", "m1"}}, nullptr, false, "OneUserLarge(m1,from)"},
        {5, {}, nullptr, false, "MultiUser(t,from)"},
        {6, {{"NodeId", "n#r"}}, nullptr, false, "NodeRegistered(n#r)"},
        {7, {{"OldNodeId", "o#r"}, {"NodeId", "n#r"}}, nullptr, false, "NodeUpdated(o#r,n#r)"},
        {8, {{"NodeId", "n#r"}}, nullptr, false, "NodeRemoved(n#r)"},
        {9, {}, nullptr, false, "RootNodeDropped()"},
        {10, {{"OfflineNodeId", "n#r"}}, nullptr, false, "NodeOffline(n#r)"},
        {11, {}, nullptr, false, "RootNodeConnected()"},
        {12, {}, nullptr, false, ""},
        {13, {}, nullptr, false, ""},
        {14, {}, nullptr, false, ""},
        {15, {{"OldGroupId", "g0"}, {"NewGroupId", "g1"}}, nullptr, false, "UserGroupUpdated(g0,g1)"},
        {16, {{"GroupId", "g1"}}, nullptr, false, "UserGroupRemoved(g1)"},
        {17,
         {{"GroupId", "g1"}, {"JoinUserId", "u1"}, {"JoinUserName", "Ann"}},
         nullptr,
         false,
         "GroupMemberJoin(g1,u1,Ann)"},
        {18, {{"GroupId", "g1"}, {"QuitUserId", "u2"}}, nullptr, false, "GroupMemberQuit(g1,u2)"},
        {19, {}, nullptr, false, ""},
        {20, {{"GroupId", "g1"}, {"LargeMessageId", "L1"}}, nullptr, false, "UserGroupLarge(g1,L1)"},
        {20, {{"GroupId", "g1"}}, "inner", false, "UserGroupMessage(g1,inner)"},
        {20, {{"GroupId", "g1"}}, nullptr, false, ""}, // no body: nothing
        {21, {}, "inner", false, "Callback(inner,from)"},
        {21, {}, "inner", true, "WorkflowAction(3,F-7,T-9)"},
        {22, {}, nullptr, false, "AllConnections(t,from)"},
        {22, {}, nullptr, true, "WorkflowAction(3,F-7,T-9)"},
        {23, {}, nullptr, false, "OneConnection(t,from)"},
        {24, {}, nullptr, false, "IntPropConnections(t,from)"},
        {25, {}, nullptr, false, "StrPropConnections(t,from)"},
        {26, {}, nullptr, false, "RoleIdConnections(t,from)"},
        {26, {}, nullptr, true, "WorkflowAction(3,F-7,T-9)"},
        {27, {}, nullptr, false, ""},
    };
    auto markWorkflow = [](TMwParcel& parcel) {
        parcel.PutBoolean("$IsWorkflowMsg$", true);
        parcel.PutInteger("ActionType", 0x103); // the low byte counts
        parcel.PutRawString("FlowInstanceId", "F-7");
        parcel.PutRawString("TaskId", "T-9");
    };
    for (const Row& row : rows) {
        auto message = News(row.responseId, "t");
        // Set before the loop below, which enciphers the row's fields with this key.
        message->SetCipherKey(connection.TransferKey());
        for (const auto& [name, value] : row.ciphered)
            message->PutCipherString(name, value);
        // The body is built for every row but attached only when the row has a bodyTitle; the
        // empty title merely avoids passing a null pointer.
        TMwParcel body; // bodies keep the default key
        body.PutText("title", row.bodyTitle ? row.bodyTitle : "");
        // For 21 the workflow fields are read from the body, for 22 and 26 from the message
        // itself, so the marks must go where the event looks. They are set before PutParcel is
        // given the body.
        if (row.workflow)
            markWorkflow(row.responseId == 21 ? body : *message);
        if (row.bodyTitle)
            message->PutParcel("MessageBody", &body);
        // The handlers share one list, so it is emptied before each row; otherwise earlier events
        // would count against this one.
        seen.clear();
        Push(*message, "from");
        Deliver();
        // The first character is tested: an empty string becomes an empty list, which demands no
        // event at all, and not a list with one empty entry.
        const QStringList expected = *row.expected ? QStringList{row.expected} : QStringList();
        EXPECT_EQ(seen, expected) << "ResponseId " << row.responseId;
    }
}

TEST_F(Receiver, DeactivationDropsWhatIsQueued) {
    auto message = News(22, "late");
    Push(*message);
    // Push only queues, so the message is still waiting when the receiver is switched off.
    // Delivery afterwards must fire nothing, even though the handler is still set.
    receiver.SetActive(false);
    Deliver();
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(receiver.QueuedMessages(), 0);
}

} // namespace
