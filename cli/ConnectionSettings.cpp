#include "ConnectionSettings.h"

#include "InvalidValueBox.h"
#include "MiddlewareIni.h"
#include "UserConnection.h"

#include <QFileInfo>
#include <QSettings>
#include <cstdlib>

namespace {

int Port(const std::string& text, const std::string& flag) {
    return ParseInt(text, 1, 65535, "--" + flag);
}

// The password of a file's first line; the line break that ends it is no part of it.
QByteArray PasswordFromFile(const std::string& file) {
    QByteArray text = ReadAll(file);
    if (const qsizetype end = text.indexOf('\n'); end >= 0)
        text.truncate(end);
    if (text.endsWith('\r'))
        text.chop(1);
    if (text.isEmpty())
        throw CommandError("the first line of " + file + " holds no password");
    return text;
}

} // namespace

const std::set<std::string>& ConnectionOptions() {
    static const std::set<std::string> options = {"config",   "host",      "standby",       "addr-port",
                                                  "msg-port", "task-port", "node",          "key",
                                                  "user",     "password",  "password-file", "transfer-key"};
    return options;
}

void ApplyConnectionSettings(const CommandLine& line, TUserConnection& connection, bool keyIsTransferKey) {
    // A refused value is an error of the command, not a line to read past.
    std::string refused;
    SetInvalidValueHandler([&refused](const QString& text) { refused = text.trimmed().toStdString(); });
    struct RestoreHandler {
        ~RestoreHandler() { SetInvalidValueHandler(nullptr); }
    } restore;
    auto check = [&refused] {
        if (!refused.empty())
            throw CommandError("Invalid: " + refused);
    };
    if (auto file = line.Option("config")) {
        if (!QFileInfo::exists(QString::fromStdString(*file)))
            throw CommandError("config file " + *file + " does not exist");
        QSettings ini(QString::fromStdString(*file), QSettings::IniFormat);
        QStringList problems;
        if (!ApplyMiddlewareSettings(ini, connection, &problems))
            throw CommandError(problems.join("; ").toStdString());
        check();
    }
    auto bytes = [](const std::string& s) { return QByteArray::fromStdString(s); };
    if (auto v = line.Option("key"); v && keyIsTransferKey)
        connection.SetTransferKey(bytes(*v));
    if (auto v = line.Option("transfer-key"))
        connection.SetTransferKey(bytes(*v));
    if (auto v = line.Option("node")) {
        connection.SetRootNodeId(bytes(*v));
        connection.SetUserNodeId(bytes(*v));
    }
    if (auto v = line.Option("host")) {
        connection.SetRootNodeAddress(bytes(*v));
        connection.SetUserNodeAddress(bytes(*v));
    }
    if (auto v = line.Option("standby"))
        connection.SetStandbyRootNodeAddress(bytes(*v));
    if (auto v = line.Option("addr-port")) {
        connection.SetRootNodeAddressingPort(Port(*v, "addr-port"));
        connection.SetStandbyRootNodeAddressingPort(Port(*v, "addr-port"));
    }
    if (auto v = line.Option("msg-port"))
        connection.SetUserNodeMsgPort(Port(*v, "msg-port"));
    if (auto v = line.Option("task-port"))
        connection.SetUserNodeTaskPort(Port(*v, "task-port"));
    if (auto v = line.Option("user"))
        connection.SetUserId(bytes(*v));
    // Each source of the password overrides the one before: the ini file, FD_PASSWORD, then the
    // command line's --password-file or --password (never both).
    if (line.Option("password") && line.Option("password-file"))
        throw CommandError("give --password or --password-file, not both");
    if (const char* environment = std::getenv("FD_PASSWORD"); environment && *environment)
        connection.SetUserPassword(environment);
    if (auto v = line.Option("password-file"))
        connection.SetUserPassword(PasswordFromFile(*v));
    if (auto v = line.Option("password"))
        connection.SetUserPassword(bytes(*v));
    check();
}
