/*
 * Opens a session with a middleware server, either to print its state once and leave or to stay in
 * the Qt event loop and print each received event as one JSON line. Listening depends on its order
 * of steps: the handlers are set first, the receiver is made active before Connect and again after
 * Login, and then either the reconnector or an exit handler takes charge of a lost session. When
 * the loop ends, the reconnector is stopped and the disconnect handler removed before the session
 * is closed, so that the tool's own closing is not reported as a loss.
 */
#include "SessionCommands.h"

#include "CommandLine.h"
#include "ConnectionSettings.h"
#include "MsgReceiver.h"
#include "MwErrors.h"
#include "ParcelJson.h"
#include "Reconnector.h"
#include "SessionDiagnostics.h"
#include "TerminationSignals.h"
#include "UserConnection.h"

#include <QCoreApplication>
#include <cstdio>
#include <string_view>

namespace {

// Returns a copy, which the listen command extends with an option of its own without changing the
// shared set.
std::set<std::string> Options() {
    return ConnectionOptions();
}

// Without the flush, events written to a pipe would wait in the output buffer, and a program
// reading them would see each one late.
void PrintLine(const OrderedJson& object) {
    std::printf("%s\n", object.dump().c_str());
    std::fflush(stdout);
}

// Reads the connection's last error, so call it right after the failed step, before another call
// can replace that error.
OrderedJson ErrorObject(const TUserConnection& connection) {
    return {{"error",
             {{"code", connection.LastErrorCode().toStdString()}, {"text", connection.LastErrorText().toStdString()}}}};
}

// The keys appear in the order written here, because OrderedJson keeps insertion order. The node
// list starts as an array, so an empty table shows [] and not null.
OrderedJson SessionObject(const TUserConnection& connection) {
    OrderedJson nodes = OrderedJson::array();
    for (const TNodeAddressRecord& node : connection.NodeTable().Snapshot())
        nodes.push_back({{"id", node.NodeId.toStdString()},
                         {"name", node.NodeName.toStdString()},
                         {"type", node.NodeType},
                         {"address", node.NodeAddress.toStdString()},
                         {"msgPort", node.MsgPort},
                         {"taskPort", node.TaskPort},
                         {"webPort", node.WebPort},
                         {"wsPort", node.WsPort}});
    return {{"connected", connection.Connected()},
            {"loggedIn", connection.LoggedIn()},
            {"connectionId", connection.ConnectionId()},
            {"sessionId", connection.SessionId()},
            {"publicSessionId", connection.PublicSessionId()},
            {"compressMode", connection.CompressMode().toStdString()},
            {"host", connection.ConnectedHost().toStdString()},
            {"nodes", nodes}};
}

// What the session refused or dropped in this process, by counter.
OrderedJson CountersObject() {
    // Starts as an object, so that having no counters prints {} and not null.
    OrderedJson counters = OrderedJson::object();
    for (const auto& [name, value] : SessionCounterValues())
        counters[name] = value;
    return counters;
}

// Connects (and logs in) as the command line says; prints the error object and returns false on failure.
bool OpenSession(const CommandLine& line, TUserConnection& connection) {
    // The settings must be in the connection before Connect uses them. Login runs only after a
    // successful Connect, so the error printed is that of the first step that failed.
    ApplyConnectionSettings(line, connection);
    if (!connection.Connect() || (line.Flag("login") && !connection.Login())) {
        PrintLine(ErrorObject(connection));
        return false;
    }
    return true;
}

// Where the session that ended was: its last error, if any, may be an earlier call's.
std::string EndedText(const TUserConnection& connection) {
    // Built from host and port, so it does not depend on any error text: host srv and port 9000
    // give "the connection to srv:9000 closed." The connection must still know its host when the
    // disconnect handler runs.
    return "the connection to " + connection.ConnectedHost().toStdString() + ":" +
           std::to_string(connection.UserNodeMsgPort()) + " closed.";
}

} // namespace

// Returns 0 once the session has been shown and 1 when connecting or logging in failed; the error
// object is then the only output.
int RunConnectCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, Options(), {"login", "counters"});
    if (!line.Positional().empty())
        throw CommandError("connect takes no arguments");
    TAppArguments arguments;
    QCoreApplication app(arguments.Argc, arguments.Argv);
    TUserConnection connection;
    if (!OpenSession(line, connection))
        return 1;
    // Taken before Disconnect, because it reads the live state of the connection. The counters
    // join the same object here, while the listen command prints them on a line of their own.
    OrderedJson shown = SessionObject(connection);
    if (line.Flag("counters"))
        shown["counters"] = CountersObject();
    PrintLine(shown);
    connection.Disconnect();
    return 0;
}

// Runs until the event loop ends and returns the loop's exit code; a failed first connect or login
// returns 1 without entering the loop. The receiver is declared after the connection it points to,
// so it is destroyed first.
int RunListenCommand(const std::vector<std::string>& args) {
    std::set<std::string> options = Options();
    options.insert("retry-interval");
    const CommandLine line(args, options, {"login", "counters", "reconnect"});
    if (!line.Positional().empty())
        throw CommandError("listen takes no arguments");
    TAppArguments arguments;
    QCoreApplication app(arguments.Argc, arguments.Argv);
    QuitOnTerminationSignals(app);
    TUserConnection connection;
    TMsgReceiver receiver;
    receiver.SetUserConnection(&connection);
    const QByteArray key = connection.TransferKey();
    // Makes a handler that prints under the given event name. The transfer key is read anew for
    // each message, since the command line's settings are applied only further down. The name is
    // kept as a bare pointer, so pass a string literal.
    auto message = [&connection](const char* event) {
        return [event, &connection](TMsgReceiver*, TMwParcel& parcel, const QString& fromId) {
            OrderedJson shown{{"event", event}, {"fromId", fromId.toStdString()}};
            // Only the "fields" member is taken over, which puts it beside "event" and "fromId"
            // and not one level deeper.
            shown["fields"] = ParcelToJson(parcel, connection.TransferKey())["fields"];
            PrintLine(shown);
        };
    };
    // Makes a handler for events with two ids; [=] copies the three name pointers, which would
    // otherwise be gone when it runs. With n1 and n2, OnNodeUpdated prints
    // {"event":"OnNodeUpdated","oldNodeId":"n1","newNodeId":"n2"}.
    auto ids = [](const char* event, const char* first, const char* second) {
        return [=](TMsgReceiver*, const QString& a, const QString& b) {
            PrintLine({{"event", event}, {first, a.toStdString()}, {second, b.toStdString()}});
        };
    };
    auto id = [](const char* event, const char* name) {
        return [=](TMsgReceiver*, const QString& value) { PrintLine({{"event", event}, {name, value.toStdString()}}); };
    };
    receiver.OnOneUserMessage = message("OnOneUserMessage");
    receiver.OnMultiUserMessage = message("OnMultiUserMessage");
    receiver.OnAllConnectionsMessage = message("OnAllConnectionsMessage");
    receiver.OnOneConnectionMessage = message("OnOneConnectionMessage");
    receiver.OnIntPropConnectionsMessage = message("OnIntPropConnectionsMessage");
    receiver.OnStrPropConnectionsMessage = message("OnStrPropConnectionsMessage");
    receiver.OnRoleIdConnectionsMessage = message("OnRoleIdConnectionsMessage");
    receiver.OnCallbackMessage = message("OnCallbackMessage");
    // The names follow the order of the handler's arguments: here the message id comes first, in
    // OnUserGroupLargeMessage the group id does. Swapped names would still compile and mislabel
    // the ids.
    receiver.OnOneUserLargeMessage = ids("OnOneUserLargeMessage", "msgId", "fromId");
    receiver.OnNodeRegistered = id("OnNodeRegistered", "nodeId");
    receiver.OnNodeUpdated = ids("OnNodeUpdated", "oldNodeId", "newNodeId");
    receiver.OnNodeRemoved = id("OnNodeRemoved", "nodeId");
    receiver.OnNodeOffline = id("OnNodeOffline", "nodeId");
    receiver.OnRootNodeDropped = [](TMsgReceiver*) { PrintLine({{"event", "OnRootNodeDropped"}}); };
    receiver.OnRootNodeConnected = [](TMsgReceiver*) { PrintLine({{"event", "OnRootNodeConnected"}}); };
    receiver.OnUserGroupUpdated = ids("OnUserGroupUpdated", "oldGroupId", "newGroupId");
    receiver.OnUserGroupRemoved = id("OnUserGroupRemoved", "groupId");
    receiver.OnGroupMemberQuit = ids("OnGroupMemberQuit", "groupId", "userId");
    receiver.OnGroupMemberJoin = [](TMsgReceiver*, const QString& group, const QString& user, const QString& name) {
        PrintLine({{"event", "OnGroupMemberJoin"},
                   {"groupId", group.toStdString()},
                   {"userId", user.toStdString()},
                   {"userName", name.toStdString()}});
    };
    // Has a handler of its own because the group id comes before the parcel, which does not fit
    // the handlers made by message.
    receiver.OnUserGroupMessage = [&connection](TMsgReceiver*, const QString& group, TMwParcel& parcel) {
        OrderedJson shown{{"event", "OnUserGroupMessage"}, {"groupId", group.toStdString()}};
        shown["fields"] = ParcelToJson(parcel, connection.TransferKey())["fields"];
        PrintLine(shown);
    };
    receiver.OnUserGroupLargeMessage = ids("OnUserGroupLargeMessage", "groupId", "msgId");
    receiver.OnWorkflowAction = [](TMsgReceiver*, TActionType type, const QString& flow, const QString& task) {
        PrintLine({{"event", "OnWorkflowAction"},
                   {"actionType", int(type)},
                   {"flowInstanceId", flow.toStdString()},
                   {"taskId", task.toStdString()}});
    };
    receiver.OnBackupMessages = [](TMsgReceiver*, const QStringList& list) {
        // The list is created even when no ids came, so a reader can rely on an array.
        OrderedJson shown{{"event", "OnBackupMessages"}, {"ids", OrderedJson::array()}};
        for (const QString& item : list)
            shown["ids"].push_back(item.toStdString());
        PrintLine(shown);
    };
    // Pushes can come while the session is still logging in: the receiver listens before.
    ApplyConnectionSettings(line, connection);
    receiver.SetActive(true);
    // The first connect and login are not retried, even with --reconnect: the reconnector is set
    // up only once there is a session to recover.
    if (!connection.Connect()) {
        PrintLine(ErrorObject(connection));
        return 1;
    }
    if (line.Flag("login")) {
        if (!connection.Login()) {
            PrintLine(ErrorObject(connection));
            return 1;
        }
        receiver.SetActive(true); // again, now logged in: asks for the messages kept while away
    }
    // With --reconnect a lost session is recovered on the reconnector's timer, and each step shows.
    TReconnector reconnector;
    // The reconnector exists in both modes, so the Stop after the loop needs no test; without the
    // flag it gets no connection and is not started.
    if (line.Flag("reconnect")) {
        reconnector.SetRetryInterval(line.IntOption("retry-interval", 100, 3600000).value_or(5000));
        reconnector.SetUserConn(&connection);
        const bool relogin = line.Flag("login");
        // Answers yes to each reconnect, and asks for a new login only if the session was opened
        // with --login.
        reconnector.OnNeedReconnect = [relogin](TReconnector*, bool& reconnect, bool& login) {
            reconnect = true;
            login = relogin;
        };
        auto recovery = [&connection](const char* event) {
            return [event, &connection](TReconnector*) {
                OrderedJson shown{{"event", event}};
                // The end of the event name decides the content: OnReloginFail gets the "error"
                // member, OnReconnectSuccess the whole session, so changed ids show up. A new
                // failure event has to end in Fail as well.
                if (std::string_view(event).ends_with("Fail"))
                    shown.update(ErrorObject(connection));
                else
                    shown["session"] = SessionObject(connection);
                PrintLine(shown);
            };
        };
        reconnector.OnReconnectSuccess = recovery("OnReconnectSuccess");
        reconnector.OnReconnectFail = recovery("OnReconnectFail");
        reconnector.OnReloginSuccess = recovery("OnReloginSuccess");
        reconnector.OnReloginFail = recovery("OnReloginFail");
        // Here a lost session is just one more event, and the loop keeps running so that the
        // reconnector can do its work.
        connection.OnDisconnect = [](TUserConnection* sender) {
            PrintLine({{"event", "OnDisconnect"}, {"text", EndedText(*sender)}});
        };
        reconnector.Start();
    } else {
        // Without the reconnector a lost session ends the command. exit(1) only makes exec return
        // 1, so the cleanup below still runs.
        connection.OnDisconnect = [&app](TUserConnection* sender) {
            PrintLine({{"error",
                        {{"code", MwError::SessionEnded.Code},
                         {"text", MwErrorText(MwError::SessionEnded, QByteArray::fromStdString(EndedText(*sender)))
                                      .toStdString()}}}});
            app.exit(1);
        };
    }
    const int rc = app.exec();
    // Stopped first, so that it cannot take the Disconnect below for a loss and open the session
    // again.
    reconnector.Stop();
    // Removed before Disconnect, which would otherwise print an ended session that the tool closed
    // itself.
    connection.OnDisconnect = nullptr;
    receiver.SetActive(false);
    connection.Disconnect();
    // Printed last, so that the counts also cover the closing of the session.
    if (line.Flag("counters"))
        PrintLine({{"counters", CountersObject()}});
    return rc;
}
