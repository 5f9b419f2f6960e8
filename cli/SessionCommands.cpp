#include "SessionCommands.h"

#include "CommandLine.h"
#include "ConnectionSettings.h"
#include "ParcelJson.h"
#include "TerminationSignals.h"
#include "UserConnection.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

std::set<std::string> Options() {
    return ConnectionOptions();
}

void PrintLine(const OrderedJson& object) {
    std::printf("%s\n", object.dump().c_str());
    std::fflush(stdout);
}

OrderedJson ErrorObject(const TUserConnection& connection) {
    return {{"error",
             {{"code", connection.LastErrorCode().toStdString()}, {"text", connection.LastErrorText().toStdString()}}}};
}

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

// Connects (and logs in) as the command line says; prints the error object and returns false on failure.
bool OpenSession(const CommandLine& line, TUserConnection& connection) {
    ApplyConnectionSettings(line, connection);
    if (!connection.Connect() || (line.Flag("login") && !connection.Login())) {
        PrintLine(ErrorObject(connection));
        return false;
    }
    return true;
}

int ArgcOne = 1;
char ArgvName[] = "freightdesk-cli";
char* ArgvOne[] = {ArgvName, nullptr};

} // namespace

int RunConnectCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, Options(), {"login"});
    if (!line.Positional().empty())
        throw CommandError("connect takes no arguments");
    QCoreApplication app(ArgcOne, ArgvOne);
    TUserConnection connection;
    if (!OpenSession(line, connection))
        return 1;
    PrintLine(SessionObject(connection));
    connection.Disconnect();
    return 0;
}

int RunListenCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, Options(), {"login"});
    if (!line.Positional().empty())
        throw CommandError("listen takes no arguments");
    QCoreApplication app(ArgcOne, ArgvOne);
    QuitOnTerminationSignals(app);
    TUserConnection connection;
    // Pushes can come while the session is still logging in: the hook is in place before.
    connection.OnMessageArrived = [&connection](TMwParcel& message, const QByteArray& fromId) {
        OrderedJson shown{{"responseId", message.GetInteger("ResponseId")}, {"fromId", fromId.toStdString()}};
        shown["fields"] = ParcelToJson(message, connection.TransferKey())["fields"];
        PrintLine(shown);
    };
    if (!OpenSession(line, connection))
        return 1;
    connection.OnDisconnect = [&app](TUserConnection* sender) {
        PrintLine(
            {{"error", {{"code", "01003"}, {"text", "The session ended: " + sender->LastErrorText().toStdString()}}}});
        app.exit(1);
    };
    const int rc = app.exec();
    connection.OnDisconnect = nullptr;
    connection.Disconnect();
    return rc;
}
