/*
 * Checks the client services in one program without a server: time-outs, the accessor pool, the
 * remote ini file, the message receiver, the restart scripts and the upgrade engine. Refused
 * property values are read back through InvalidBoxes, which collects the messages until Take is
 * called. For the receiver, a fixture calls the connection's arrival hook directly; messages wait
 * in a queue until Deliver lets them out, and handlers note what fired in a list. The script tests
 * go further and use a real /bin/sh, a named pipe and the process environment.
 */
#include "DbAccessor.h"
#include "InvalidBoxes.h"
#include "MsgReceiver.h"
#include "MwUpgrade.h"
#include "PumpWait.h"
#include "RemoteIniFile.h"
#include "RestartScript.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The same steps run for three unrelated classes: default, upper limit, a value beyond each end,
// lower limit.
TEST(ServiceProperties, EveryTaskTimeoutAcceptsOneTo300Seconds) {
    InvalidBoxes boxes;
    TMsgReceiver receiver;
    TDBAccessor accessor;
    TRemoteIniFile ini;
    // The lambdas hold references to the three services above, so these must outlive the list.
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
        // 0 and 301 came after 300, so reading 300 shows that a refused value leaves the previous
        // one in place and is not clamped or reset to 30.
        EXPECT_EQ(get(), 300);
        set(1);
        EXPECT_EQ(get(), 1);
        // Exactly two messages per service, for 0 and 301. Take also clears them, which the next
        // round of the loop relies on.
        EXPECT_EQ(boxes.Take(), QStringList(2, "Invalid value! (Must be 1-300 seconds)"));
    }
}

TEST(DBAPool, LendsFreshAccessorsUpToMaxObjects) {
    TDBAPool pool;
    std::vector<TDBAccessor*> lent;
    // The pool is used with its default limit, which the eleventh request shows to be 10: it gets
    // nullptr and no new accessor.
    for (int i = 0; i < 10; ++i)
        lent.push_back(pool.BorrowAccessor());
    EXPECT_EQ(pool.BorrowAccessor(), nullptr);
    EXPECT_EQ(lent[3]->Tag, 3);
    // A changed property marks this accessor, so that the check after the next loan can tell a
    // fresh one from a reused one.
    lent[3]->SetTargetDatabaseId("changed");
    pool.ReturnAccessor(lent[3]); // from the middle: a free slot stays
    EXPECT_EQ(pool.SlotCount(), 10);
    // After the return, lent[3] must no longer be used; the slot's new accessor is reached through
    // this pointer.
    TDBAccessor* again = pool.BorrowAccessor();
    EXPECT_EQ(again->Tag, 3);
    EXPECT_EQ(again->TargetDatabaseId(), QByteArray()); // always a fresh one
    // The order matters: slot 9 is the last one when it is returned, and slot 8 is the last one
    // after that. Each return shortens the table by one, from 10 to 8.
    pool.ReturnAccessor(lent[9]);
    pool.ReturnAccessor(lent[8]);
    EXPECT_EQ(pool.SlotCount(), 8); // the table shrinks from its end
    // Ten were lent, one came back and was lent again, then two came back: 10 - 1 + 1 - 2 = 8.
    EXPECT_EQ(pool.Lent(), 8);
}

TEST(DBAPool, MinAndMaxObjectsFollowTheirRules) {
    InvalidBoxes boxes;
    TDBAPool pool;
    // 17 and 65 are the first values above the two ranges; each refusal leaves its own message, in
    // the order of the calls.
    pool.SetMinObjects(17);
    pool.SetMaxObjects(65);
    EXPECT_EQ(boxes.Take(), QStringList({"Invalid value! (1-16 be allowed)", "Invalid value! (1-64 be allowed)"}));
    // The minimum is set first. Lowering the maximum to 4 then gives equal limits, which are
    // accepted.
    pool.SetMinObjects(4);
    pool.SetMaxObjects(4);
    EXPECT_EQ(pool.MaxObjects(), 4);
    // 3 would put the maximum below the minimum of 4, so it is refused with a message different
    // from the range error.
    pool.SetMaxObjects(3);
    EXPECT_EQ(boxes.Take(), QStringList{"Invalid value! (MaxObjects must be higher than MinObjects)"});
    // Raising the minimum to 8 above a maximum of 4 is not an error: the maximum moves along to 8.
    // The pair is therefore kept in order from this side without a message.
    pool.SetMinObjects(8);
    EXPECT_EQ(pool.MaxObjects(), 8); // raised with the minimum
    // One loan is enough to lock the limit. The value 20 would otherwise pass both the range and
    // the minimum.
    TDBAccessor* accessor = pool.BorrowAccessor();
    pool.SetMaxObjects(20);
    EXPECT_EQ(boxes.Take(), QStringList{"Can not change this property when objects have be allocated."});
    pool.ReturnAccessor(accessor);
}

TEST(DbAccessor, NotReadyFailsWithoutAnEventAndErrorsAreTakenOnce) {
    TDBAccessor accessor;
    int fails = 0;
    // The handler only counts, so that the test can show a refusal before sending does not reach
    // it. The caller learns of it from the return value and GetLastErrorInfo.
    accessor.OnCommandFail = [&](TDBAccessor*) { ++fails; };
    TUserConnection connection; // not connected
    accessor.SetUserConnection(&connection);
    accessor.SetTargetNodeId("china");
    // A node is named, but the database id is nothing but a space, a space and a tab.
    accessor.SetTargetDatabaseId("  \t");
    // -1 is no possible row count, so finding it again proves that the failed call did not write
    // to its output.
    int rows = -1;
    EXPECT_FALSE(accessor.ExecuteSQL("select 1", rows));
    EXPECT_EQ(rows, -1);
    EXPECT_EQ(fails, 0);
    QByteArray code, text;
    accessor.GetLastErrorInfo(code, text);
    EXPECT_EQ(code, QByteArray("0210705"));
    EXPECT_EQ(text, QByteArray("System not ready to commit task."));
    // Reading the error also clears it: the second call replaces both strings with empty ones.
    accessor.GetLastErrorInfo(code, text);
    EXPECT_TRUE(code.isEmpty() && text.isEmpty());
}

TEST(RemoteIniFile, WithoutAConnectionOrTargetNothingIsSentAndTheValueStays) {
    TRemoteIniFile ini;
    QString value = "unchanged";
    // There is no connection yet. The call returns false and does not fall back on the default
    // "0".
    EXPECT_FALSE(ini.ReadString("ver", "vernumber", "0", value));
    TUserConnection connection;
    ini.SetUserConn(&connection);
    // Now a connection object exists, but no target has been set, and the outcome is the same.
    EXPECT_FALSE(ini.ReadString("ver", "vernumber", "0", value));
    EXPECT_EQ(value, "unchanged");
    ini.SetDllPassword("secret");
    // The padded form must read back without its blanks.
    ini.SetDllPassword(" secret ");
    EXPECT_EQ(ini.DllPassword(), QByteArray("secret"));
}

// ---- the receiver, fed as the connection feeds it ----

class Receiver : public testing::Test {
protected:
    // Runs before each test of the fixture. The connection is given first because activation is
    // refused without it, and only activation puts the hook in place that Push calls.
    void SetUp() override {
        receiver.SetUserConnection(&connection);
        receiver.SetActive(true);
        receiver.OnAllConnectionsMessage = [this](TMsgReceiver*, TMwParcel& message, const QString& from) {
            events << "all:" + from + ":" + message.GetText("title");
        };
    }
    // Stands in for the connection's own delivery. The sender is passed beside the message, not
    // inside it, and reaches the handlers as their from argument.
    void Push(TMwParcel& message, const QByteArray& from = "someone") {
        ASSERT_TRUE(connection.OnMessageArrived) << "the receiver is hooked in";
        connection.OnMessageArrived(message, from);
    }
    // Lets queued messages out for a fixed time and does not look at the queue, so a test has to
    // check the result itself.
    void Deliver() { PumpWait(150); }

    // Declared before the receiver and so destroyed after it, because the receiver keeps a pointer
    // to it.
    TUserConnection connection;
    TMsgReceiver receiver;
    QStringList events;
};

// Builds the smallest message the receiver can sort: an id to choose the event and a title to
// recognise it by. The caller owns it and adds any further fields.
std::unique_ptr<TMwParcel> News(int responseId, const QString& title) {
    auto message = std::make_unique<TMwParcel>();
    message->PutInteger("ResponseId", responseId);
    message->PutText("title", title);
    return message;
}

TEST(MsgReceiverActivation, NeedsAConnection) {
    TMsgReceiver receiver;
    receiver.SetActive(true);
    // No exception and no message: a caller has to ask Active() to learn that activation did not
    // happen.
    EXPECT_FALSE(receiver.Active());
    TUserConnection connection;
    receiver.SetUserConnection(&connection);
    receiver.SetActive(true);
    EXPECT_TRUE(receiver.Active());
    EXPECT_TRUE(connection.OnMessageArrived);
    receiver.SetActive(false);
    // Switching off also takes the hook out of the connection, so later arrivals no longer reach
    // this receiver.
    EXPECT_FALSE(connection.OnMessageArrived);
}

TEST_F(Receiver, The513thUndeliveredMessageIsDropped) {
    // Each message is destroyed at the end of its round, before anything is delivered, so the
    // queue cannot depend on the caller's object staying alive.
    for (int i = 0; i < 513; ++i) {
        auto message = News(22, QString::number(i));
        Push(*message);
    }
    EXPECT_EQ(receiver.QueuedMessages(), 512);
    Deliver();
    // Stops the test on a wrong count, before first() and last() are called on a list that might
    // be empty.
    ASSERT_EQ(events.size(), 512);
    EXPECT_EQ(events.first(), "all:someone:0");
    // The message titled 512 is the one missing. A full queue refuses the newcomer and keeps what
    // it already holds, in order.
    EXPECT_EQ(events.last(), "all:someone:511");
}

TEST_F(Receiver, NewsWithAPluginSenderDeliversItsBody) {
    auto plain = News(22, "plain");
    Push(*plain);
    TMwParcel body; // bodies keep the default key
    body.PutText("title", "inner");
    auto wrapped = News(22, "outer");
    // PutCipherString enciphers with the key set at that moment, so this line has to come first.
    // The body above is left out of it on purpose.
    wrapped->SetCipherKey(connection.TransferKey());
    wrapped->PutCipherString("FromPluginId", "plugin");
    wrapped->PutParcel("MessageBody", &body);
    Push(*wrapped, "plugin");
    Deliver();
    // One event per message. The enciphered FromPluginId makes the receiver unwrap MessageBody, so
    // the outer title never shows up.
    EXPECT_EQ(events, QStringList({"all:someone:plain", "all:plugin:inner"}));
}

TEST_F(Receiver, WorkflowMessagesFireOnlyTheWorkflowEvent) {
    std::vector<std::tuple<TActionType, QString, QString>> actions;
    receiver.OnWorkflowAction = [&](TMsgReceiver*, TActionType type, const QString& flow, const QString& task) {
        actions.emplace_back(type, flow, task);
    };
    auto flow = News(22, "flow");
    flow->PutBoolean("$IsWorkflowMsg$", true);
    // Only 0x03 of 0x103 is used, which gives wfReject. The higher bits must not disturb the
    // action type.
    flow->PutInteger("ActionType", 0x103); // the low byte counts
    flow->PutRawString("FlowInstanceId", "F-7");
    flow->PutRawString("TaskId", "T-9");
    Push(*flow);
    Deliver();
    // An ordinary 22 would have been noted by the fixture's handler, so the workflow flag diverts
    // the message and does not just add an event.
    EXPECT_TRUE(events.isEmpty());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], std::make_tuple(wfReject, QString("F-7"), QString("T-9")));
}

// One row per ResponseId: each names its own event and arguments (or none), so that no two can
// trade places unnoticed.
TEST_F(Receiver, EachResponseIdFiresItsOwnEventWithItsArguments) {
    QStringList seen;
    // Each helper returns a handler for one signature: a parcel with its sender, one id, or two
    // ids. The texts they note have the form Name(arguments), the same form as the expected column
    // below.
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
    // Every handler is set before the first row runs and remains set, so a row also proves that
    // the other events listed here stay quiet.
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
    // Takes the group id and the body, so the title noted is the one inside MessageBody, not the
    // "t" of the outer message.
    receiver.OnUserGroupMessage = [&](TMsgReceiver*, const QString& g, TMwParcel& body) {
        seen << QString("UserGroupMessage(%1,%2)").arg(g, body.GetText("title"));
    };
    receiver.OnUserGroupLargeMessage = twoIdEvent("UserGroupLarge");
    receiver.OnWorkflowAction = [&](TMsgReceiver*, TActionType type, const QString& flow, const QString& task) {
        // int(type) is converted on its own because the two-argument form of arg takes strings; 3
        // with F-7 and T-9 gives WorkflowAction(3,F-7,T-9).
        seen << QString("WorkflowAction(%1,%2,%3)").arg(int(type)).arg(flow, task);
    };

    struct Row {
        int responseId;
        std::vector<std::pair<const char*, const char*>> ciphered; // enciphered string fields
        const char* bodyTitle;                                     // a "MessageBody" parcel with this title
        bool workflow;                                             // "$IsWorkflowMsg$" where the event reads it
        const char* expected;                                      // "" when nothing fires
    };
    // Argument values differ within a row, so swapped ids are noticed: 7 must report o#r before
    // n#r, and 15 must report g0 before g1. Repeated ids cover cases where an extra field, a body
    // or the workflow flag changes the event.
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
        // Harmless for rows without enciphered fields, but required before the first
        // PutCipherString of the others.
        message->SetCipherKey(connection.TransferKey());
        for (const auto& [name, value] : row.ciphered)
            message->PutCipherString(name, value);
        TMwParcel body; // bodies keep the default key
        body.PutText("title", row.bodyTitle ? row.bodyTitle : "");
        // 21 is the one id here whose workflow fields belong in the body. The other two marked
        // rows, 22 and 26, carry them in the message itself.
        if (row.workflow)
            markWorkflow(row.responseId == 21 ? body : *message);
        // The body must be complete by now, with title and workflow fields. Without a bodyTitle no
        // MessageBody is added, which is what the silent 20 row needs.
        if (row.bodyTitle)
            message->PutParcel("MessageBody", &body);
        seen.clear();
        Push(*message, "from");
        Deliver();
        // For a silent row such as 12 this gives an empty list, so any event at all makes the
        // comparison fail.
        const QStringList expected = *row.expected ? QStringList{row.expected} : QStringList();
        EXPECT_EQ(seen, expected) << "ResponseId " << row.responseId;
    }
}

TEST_F(Receiver, DeactivationDropsWhatIsQueued) {
    auto message = News(22, "late");
    Push(*message);
    // Comes between queueing and delivery: the message was accepted while the receiver was active
    // and must still be discarded.
    receiver.SetActive(false);
    Deliver();
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(receiver.QueuedMessages(), 0);
}

// The Windows build's restart script: the old program is moved aside (which fails while it runs),
// the new one copied over it, and on a failed copy the old one comes back and starts.
TEST(RestartScript, MovesTheOldAsideCopiesTheNewAndRestoresOnAFailedCopy) {
    // The whole text is compared, line endings included. The script repeats the move until the old
    // path is free, so it waits for the running program to end. The new file and the .old copy are
    // deleted only after a good copy; on failure the jump to restore skips both deletions, so the
    // old program is still there to move back.
    EXPECT_EQ(
        RestartBatchText("C:\\Program Files\\Kelvora\\client.exe", "C:\\Temp\\client.exe"),
        QByteArray(
            "@echo off\r\n"
            ":moveold\r\n"
            "move /y \"C:\\Program Files\\Kelvora\\client.exe\" \"C:\\Program Files\\Kelvora\\client.exe.old\"\r\n"
            "if exist \"C:\\Program Files\\Kelvora\\client.exe\" goto moveold\r\n"
            "copy \"C:\\Temp\\client.exe\" \"C:\\Program Files\\Kelvora\\client.exe\" /y\r\n"
            "if errorlevel 1 goto restore\r\n"
            "del \"C:\\Temp\\client.exe\"\r\n"
            "del \"C:\\Program Files\\Kelvora\\client.exe.old\"\r\n"
            "\"C:\\Program Files\\Kelvora\\client.exe\"\r\n"
            "goto end\r\n"
            ":restore\r\n"
            "del \"C:\\Program Files\\Kelvora\\client.exe\"\r\n"
            "move /y \"C:\\Program Files\\Kelvora\\client.exe.old\" \"C:\\Program Files\\Kelvora\\client.exe\"\r\n"
            "\"C:\\Program Files\\Kelvora\\client.exe\"\r\n"
            ":end\r\n"));
    // A new file name that comes quoted is not quoted again.
    const QByteArray text = RestartBatchText("C:\\k\\a.exe", "\"C:\\Temp dir\\a.exe\"");
    EXPECT_TRUE(text.contains("copy \"C:\\Temp dir\\a.exe\" \"C:\\k\\a.exe\" /y\r\n")) << text.constData();
    // Two quotes in a row would be the sign of a path that was quoted twice.
    EXPECT_FALSE(text.contains("\"\""));
    EXPECT_EQ(QuotedPath("a b"), "\"a b\"");
    // QuotedPath can be applied again to its own result without changing it.
    EXPECT_EQ(QuotedPath("\"a b\""), "\"a b\"");
}

// The shell script names its paths in single quotes: whatever a path holds, the shell reads back
// the same path and runs nothing of it.
TEST(RestartScript, TheShellReadsEveryPathBackAsItWas) {
    // The single quote is the critical character, since it would end the quoted text; the rest
    // would be expanded, split or run if it stood outside. The line break checks that a path may
    // span lines.
    const QString hostile = "/tmp/it's $(touch pwned) `x` \"q\" \\ a\nb/prog";
    TRestartPlan plan;
    plan.Program = hostile;
    plan.NewFile = hostile + ".new";
    // The other two paths hold a quote and a semicolon, so these values too must pass through the
    // quoting.
    plan.Confirm = "/tmp/c'c";
    plan.Log = "/tmp/l;og";
    const QByteArray text = RestartShellText(plan);
    // The variables come before the script does anything.
    const QByteArray assignments = text.left(text.indexOf("\ncommand exec >>"));
    QProcess shell;
    // Only the assignments are run, followed by a printf that shows what the shell made of them.
    // The rest of the script, which would act on the paths, is not executed here.
    shell.start("/bin/sh",
                {"-c", QString::fromLocal8Bit(assignments) +
                           "\nprintf '%s|%s|%s|%s|%s' \"$program\" \"$new\" \"$kept\" \"$next\" \"$confirm\""});
    ASSERT_TRUE(shell.waitForFinished(10000));
    // kept and next are not in the plan: they are derived from the program's path as hidden names
    // in the same directory, so prog gives .prog.old and .prog.new.
    EXPECT_EQ(QString::fromLocal8Bit(shell.readAllStandardOutput()),
              hostile + "|" + hostile + ".new|/tmp/it's $(touch pwned) `x` \"q\" \\ a\nb/.prog.old|" +
                  "/tmp/it's $(touch pwned) `x` \"q\" \\ a\nb/.prog.new|/tmp/c'c");
    // The semicolon stays inside the quotes, and "|| :" lets the script go on when the log cannot
    // be opened.
    EXPECT_TRUE(text.contains("exec >>'/tmp/l;og' 2>&1 || :\n")) << text.constData();
    // Had the shell run the $(touch pwned) in the path, the file would now be in the working
    // directory, which the shell shares with this test.
    EXPECT_FALSE(QFile::exists("pwned"));
    // With -n the shell only parses, so the complete script is checked for syntax without being
    // run.
    shell.start("/bin/sh", {"-n", "-c", QString::fromLocal8Bit(text)});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
}

// A program confirms its start only to a script that waits for it on a pipe, and only once.
TEST(RestartScript, AStartIsConfirmedOnlyThroughThePipeTheScriptHolds) {
    QTemporaryDir dir;
    const QString pipe = dir.filePath("confirm");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // Opening for reading and writing keeps a writer on the pipe, so it never reports end of file,
    // and a reader is present when the confirmation is written. O_NONBLOCK makes the read at the
    // end fail instead of hang if nothing came.
    const int reader = ::open(QFile::encodeName(pipe).constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const QString file = dir.filePath("plain");
    // Creates an empty file; the temporary object closes it at once. Its size is checked at the
    // end to show that nothing was written to it.
    QFile(file).open(QIODevice::WriteOnly);
    // Just one case has a script waiting, so the pipe must end up with a single confirmation.
    const struct {
        const char* what;
        QString variable; // empty: unset
        bool confirmed;
    } cases[] = {
        {"no script started this program", {}, false},
        {"the variable names a plain file", file, false},
        {"the variable names nothing", dir.filePath("missing"), false},
        {"a script waits on its pipe", pipe, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty value stands for no variable at all, as for a program started in the usual way.
        if (c.variable.isEmpty())
            qunsetenv(kRestartConfirmVariable);
        else
            qputenv(kRestartConfirmVariable, QFile::encodeName(c.variable));
        EXPECT_EQ(ConfirmRestart(), c.confirmed);
        // Programs this one starts later were not started by the script.
        EXPECT_FALSE(qEnvironmentVariableIsSet(kRestartConfirmVariable));
    }
    char answer[32] = {};
    // "started" and the line break make 8 bytes. The buffer has room for 32, so a second
    // confirmation would show up as a larger count.
    EXPECT_EQ(::read(reader, answer, sizeof answer), 8);
    // The buffer was filled with zeros, so the 8 bytes read are followed by a terminator.
    EXPECT_STREQ(answer, "started\n");
    EXPECT_EQ(QFile(file).size(), 0);
    ::close(reader);
}

// A program the system's package manager installed is that manager's to upgrade: the engine says so
// before anything is downloaded, whoever runs it.
TEST(MwUpgrade, AProgramInstalledByTheSystemLeavesItsUpgradeToThePackageManager) {
    TMwUpgrade upgrade;
    QStringList reasons;
    // The reason reaches the program only through this handler, so it is set before the question
    // is asked.
    upgrade.ReplaceSelfFail = [&](TMwUpgrade* sender, const QString& reason) {
        EXPECT_EQ(sender, &upgrade);
        reasons << reason;
    };
    // Set by hand, so the outcome does not depend on how the test program itself was installed.
    upgrade.InstalledBySystem = true;
    // The refusal has two parts, the false result and one call of the handler.
    EXPECT_FALSE(upgrade.MayReplaceSelf());
    // Must hold before reasons[0] is read below; it also rules out a reason reported twice.
    ASSERT_EQ(reasons.size(), 1);
    EXPECT_TRUE(reasons[0].contains("was installed by the system")) << reasons[0].toStdString();
    EXPECT_TRUE(reasons[0].endsWith("Upgrade it with the system's package manager (apt).")) << reasons[0].toStdString();
}

} // namespace
