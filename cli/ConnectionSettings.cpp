/*
 * Fills a connection from an optional ini file, two environment variables and the command line, in
 * an order that lets the later source win. Values refused along the way are caught through a
 * temporary invalid-value handler and turned into a CommandError. Secrets may come from the first
 * line of a file; giving one directly as an option works too but prints a warning.
 */
#include "ConnectionSettings.h"

#include "InvalidValueBox.h"
#include "MiddlewareIni.h"
#include "UserConnection.h"

#include <QFileInfo>
#include <QSettings>
#include <cstdio>
#include <cstdlib>

namespace {

// Takes the flag without its dashes, as it stands in the options set. Port 0 is refused.
int Port(const std::string& text, const std::string& flag) {
    return ParseInt(text, 1, 65535, "--" + flag);
}

// A secret on a file's first line; the line break that ends it is no part of it.
QByteArray FirstLineOf(const std::string& file, const char* what) {
    // "abc\r\nmore" is cut to "abc\r" and then to "abc". Spaces are kept, as they may belong to
    // the secret.
    QByteArray text = ReadAll(file);
    if (const qsizetype end = text.indexOf('\n'); end >= 0)
        text.truncate(end);
    if (text.endsWith('\r'))
        text.chop(1);
    // An empty first line is an error here, so a blank file cannot quietly set an empty secret.
    if (text.isEmpty())
        throw CommandError("the first line of " + file + " holds no " + what);
    return text;
}

// Names the flag only; the secret itself is not printed. The command then carries on.
void WarnOfSecretOnCommandLine(const char* flag, const char* instead) {
    std::fprintf(stderr,
                 "freightdesk-cli: %s puts a secret on the command line, which every user of this machine "
                 "can read; %s keeps it\n",
                 flag, instead);
}

} // namespace

const std::set<std::string>& ConnectionOptions() {
    // Built once and kept until the program ends, so callers may hold on to the reference.
    static const std::set<std::string> options = {
        "config", "host", "standby",  "addr-port",     "msg-port",     "task-port",        "node",
        "key",    "user", "password", "password-file", "transfer-key", "transfer-key-file"};
    return options;
}

void ApplyConnectionSettings(const CommandLine& line, TUserConnection& connection, bool keyIsTransferKey) {
    // A refused value is an error of the command, not a line to read past.
    std::string refused;
    // The handler only records the text, and check() raises the error later. If several values are
    // refused, the last one is reported.
    SetInvalidValueHandler([&refused](const QString& text) { refused = text.trimmed().toStdString(); });
    struct RestoreHandler {
        // The handler refers to a local variable, so it has to be removed on every way out,
        // exceptions included. Being declared after refused, this object is destroyed first.
        ~RestoreHandler() { SetInvalidValueHandler(nullptr); }
    } restore;
    auto check = [&refused] {
        if (!refused.empty())
            throw CommandError("Invalid: " + refused);
    };
    if (auto file = line.Option("config")) {
        // QSettings treats a missing file as an empty one, so a mistyped path would otherwise pass
        // unnoticed.
        if (!QFileInfo::exists(QString::fromStdString(*file)))
            throw CommandError("config file " + *file + " does not exist");
        QSettings ini(QString::fromStdString(*file), QSettings::IniFormat);
        QStringList problems;
        if (!ApplyMiddlewareSettings(ini, connection, &problems))
            throw CommandError(problems.join("; ").toStdString());
        // Checked before the other sources are applied, so a refused ini value stops the command
        // even if a flag would have replaced it.
        check();
    }
    auto bytes = [](const std::string& s) { return QByteArray::fromStdString(s); };
    // Each source of the transfer key overrides the one before, as the password's do: the ini file,
    // FD_TRANSFER_KEY, then the command line's file or the key itself.
    if (const char* environment = std::getenv("FD_TRANSFER_KEY"); environment && *environment)
        connection.SetTransferKey(environment);
    if (auto v = line.Option("transfer-key-file"))
        connection.SetTransferKey(FirstLineOf(*v, "transfer key"));
    // When the command has its own use for --key, the value is left alone here and only
    // --transfer-key names the key directly.
    if (auto v = line.Option("key"); v && keyIsTransferKey) {
        WarnOfSecretOnCommandLine("--key", "--transfer-key-file or FD_TRANSFER_KEY");
        connection.SetTransferKey(bytes(*v));
    }
    if (auto v = line.Option("transfer-key")) {
        WarnOfSecretOnCommandLine("--transfer-key", "--transfer-key-file or FD_TRANSFER_KEY");
        connection.SetTransferKey(bytes(*v));
    }
    if (auto v = line.Option("node")) {
        // One name serves both the root node and the user node; --host below does the same for
        // their addresses.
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
        // The main and the standby root node share this port; there is no option to set them
        // apart.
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
    // A variable that is unset or empty leaves the password from the ini file in place.
    if (const char* environment = std::getenv("FD_PASSWORD"); environment && *environment)
        connection.SetUserPassword(environment);
    if (auto v = line.Option("password-file"))
        connection.SetUserPassword(FirstLineOf(*v, "password"));
    if (auto v = line.Option("password")) {
        WarnOfSecretOnCommandLine("--password", "--password-file or FD_PASSWORD");
        connection.SetUserPassword(bytes(*v));
    }
    // Covers everything set since the ini file, from the environment and from the flags.
    check();
}
