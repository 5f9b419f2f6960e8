#include "ServiceCommands.h"

#include "CommandLine.h"
#include "ConnectionSettings.h"
#include "DbAccessor.h"
#include "ParcelJson.h"
#include "RemoteIniFile.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

int ArgcOne = 1;
char ArgvName[] = "freightdesk-cli";
char* ArgvOne[] = {ArgvName, nullptr};

std::set<std::string> With(std::set<std::string> options) {
    options.insert(ConnectionOptions().begin(), ConnectionOptions().end());
    return options;
}

void Print(const OrderedJson& object) {
    std::printf("%s\n", object.dump().c_str());
    std::fflush(stdout);
}

OrderedJson Error(const QByteArray& code, const QByteArray& text) {
    return {{"error", {{"code", code.toStdString()}, {"text", text.toStdString()}}}};
}

// Connects (and logs in with --login); prints the error object on failure.
bool Open(const CommandLine& line, TUserConnection& connection, bool keyIsTransferKey = true) {
    ApplyConnectionSettings(line, connection, keyIsTransferKey);
    if (connection.Connect() && (!line.Flag("login") || connection.Login()))
        return true;
    Print(Error(connection.LastErrorCode(), connection.LastErrorText()));
    return false;
}

} // namespace

int RunSqlCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, With({"target-node", "db", "timeout"}), {"login"});
    if (line.Positional().size() != 1)
        throw CommandError("usage: sql --target-node N --db ID [--timeout S] \"STATEMENT\"");
    const std::optional<int> timeout = line.IntOption("timeout", 1, 300);
    QCoreApplication app(ArgcOne, ArgvOne);
    TUserConnection connection;
    if (!Open(line, connection))
        return 1;
    TDBAPool pool;
    TDBAccessor* accessor = pool.BorrowAccessor();
    accessor->SetUserConnection(&connection);
    accessor->SetTargetNodeId(QByteArray::fromStdString(line.RequiredOption("target-node")));
    accessor->SetTargetDatabaseId(QByteArray::fromStdString(line.RequiredOption("db")));
    if (timeout)
        accessor->SetTaskTimeout(*timeout);
    int affected = 0;
    const bool ok = accessor->ExecuteSQL(QString::fromStdString(line.Positional()[0]), affected);
    QByteArray code, text;
    accessor->GetLastErrorInfo(code, text);
    pool.ReturnAccessor(accessor);
    connection.Disconnect();
    Print(ok ? OrderedJson{{"rowsAffected", affected}} : Error(code, text));
    return ok ? 0 : 1;
}

int RunIniReadCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, With({"target-node", "file", "section", "key", "default", "timeout"}), {"login"});
    if (!line.Positional().empty())
        throw CommandError("usage: ini-read --target-node N --file F --section S --key K [--default D]");
    const std::optional<int> timeout = line.IntOption("timeout", 1, 300);
    QCoreApplication app(ArgcOne, ArgvOne);
    TUserConnection connection;
    if (!Open(line, connection, false)) // --key is the ini key here
        return 1;
    TRemoteIniFile ini;
    ini.SetUserConn(&connection);
    ini.SetTargetNodeId(QByteArray::fromStdString(line.RequiredOption("target-node")));
    ini.IniFilename = QString::fromStdString(line.RequiredOption("file"));
    if (timeout)
        ini.SetTaskTimeout(*timeout);
    QString value;
    const bool ok = ini.ReadString(QString::fromStdString(line.RequiredOption("section")),
                                   QString::fromStdString(line.RequiredOption("key")),
                                   QString::fromStdString(line.Option("default").value_or("")), value);
    connection.Disconnect();
    if (!ok) {
        std::fprintf(stderr, "freightdesk-cli: the remote ini value could not be read\n");
        return 1;
    }
    std::printf("%s\n", value.toStdString().c_str());
    return 0;
}
