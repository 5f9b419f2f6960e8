/*
 * Builds a node's configuration in layers and checks the result. ParseServerConfig starts from the
 * defaults of TServerConfig, lets LoadIni overlay the ini file, applies the flags from left to
 * right and only then tests the settings that depend on one another. LoadIni passes a field's
 * present value as the fallback for most keys, so a key that is absent changes nothing. The other
 * entry points serve commands that need just a few options: they take what they know out of the
 * caller's args and leave the rest there, so a command can treat the remainder as its own.
 */
#include "ServerConfig.h"

#include "PasswordHash.h"

#include "WireFrame.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <stdexcept>
#include <thread>

namespace {

// The whole text must be the number: for "80a" stoi stops after 2 of 3 characters, which the
// comparison with used refuses.
int PortValue(const std::string& text, const std::string& what) {
    size_t used = 0;
    // Minus one marks a failed conversion. It is needed for an empty text, where used and the size
    // are both 0 and only the range test can refuse it.
    int port = -1;
    try {
        port = std::stoi(text, &used);
    } catch (const std::exception&) {
    }
    if (used != text.size() || port < 0 || port > 65535)
        throw std::runtime_error(what + " must be a port number (0 picks a free one)");
    return port;
}

std::pair<QByteArray, TServerUser> UserValue(const std::string& text, bool exclusive) {
    // Split at the first colon, so a password may hold colons itself: "ann:a:b" is user ann with
    // password "a:b". A name cannot.
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        throw std::runtime_error("a user is given as NAME:PASSWORD");
    return {QByteArray::fromStdString(text.substr(0, colon)),
            {QByteArray::fromStdString(text.substr(colon + 1)), exclusive}};
}

// ID=ADDRESS:MSGPORT:TASKPORT[:WEBPORT:WSPORT]
TPeerNode PeerValue(const std::string& text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw std::runtime_error("a peer node is given as ID=ADDRESS:MSGPORT:TASKPORT");
    TPeerNode peer;
    peer.NodeId = QByteArray::fromStdString(text.substr(0, eq));
    // The text form has no place for a name, so the id stands in for it.
    peer.NodeName = peer.NodeId;
    peer.NodeType = 1; // a node other than the root
    // The colon separates the fields, so the address may not contain one. "n2=host:5882:5881"
    // gives three parts; five parts add the web and ws ports, and four are refused because those
    // two come together.
    const QList<QByteArray> parts = QByteArray::fromStdString(text.substr(eq + 1)).split(':');
    if (parts.size() != 3 && parts.size() != 5)
        throw std::runtime_error("a peer node is given as ID=ADDRESS:MSGPORT:TASKPORT[:WEBPORT:WSPORT]");
    peer.NodeAddress = parts[0];
    peer.MsgPort = PortValue(parts[1].toStdString(), "peer message port");
    peer.TaskPort = PortValue(parts[2].toStdString(), "peer task port");
    // With three parts, WebPort and WsPort keep what TPeerNode gives them.
    if (parts.size() == 5) {
        peer.WebPort = PortValue(parts[3].toStdString(), "peer web port");
        peer.WsPort = PortValue(parts[4].toStdString(), "peer ws port");
    }
    return peer;
}

QString DefaultDataDir() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Qt answers an empty text when it can determine no such location.
    if (base.isEmpty())
        base = QDir::homePath() + "/.local/share";
    return base + "/freightdesk-server";
}

TSqlPolicy& PolicyOf(TServerConfig& config, const QByteArray& id) {
    // try_emplace adds the default policy only when the id has none, so ID.allow and
    // ID.detailed_errors may come in either order. The reference points into the map, and a change
    // through it is a change of the configuration.
    return config.DatabasePolicies.try_emplace(id, TSqlPolicy::Default()).first->second;
}

// New grants for a database, keeping its other settings.
TSqlPolicy WithGrants(const TSqlPolicy& old, const QByteArray& grants) {
    // Parse makes a policy from these grants alone: a second list for the same database replaces
    // the first and does not add to it.
    TSqlPolicy policy = TSqlPolicy::Parse(grants);
    policy.DetailedErrors = old.DetailedErrors;
    return policy;
}

// A switch of the ini file: true, false, yes, no, on, off, 1 or 0; anything else is a mistake, not "on".
bool SwitchValue(const QSettings& ini, const char* key, bool fallback) {
    // Only an absent key takes the fallback; a key with an empty value falls through to the error.
    if (!ini.contains(key))
        return fallback;
    const QString text = ini.value(key).toString().trimmed().toLower();
    if (text == "true" || text == "yes" || text == "on" || text == "1")
        return true;
    if (text == "false" || text == "no" || text == "off" || text == "0")
        return false;
    throw std::runtime_error(std::string(key) + " is true or false, not \"" + text.toStdString() + "\"");
}

void LoadIni(const QString& file, TServerConfig& config) {
    // QSettings would treat a missing file as an empty one, and the node would start on defaults
    // without a word.
    if (!QFileInfo::exists(file))
        throw std::runtime_error("config file " + file.toStdString() + " does not exist");
    QSettings ini(file, QSettings::IniFormat);
    auto text = [&ini](const char* key, const QByteArray& fallback) {
        return ini.value(key, QString::fromUtf8(fallback)).toString().toUtf8();
    };
    // A client's settings file serves too: its section "middleware" names the ports, the transfer key
    // and the user the client comes with, so one file points both at each other. Section "server"
    // wins where both speak.
    ini.beginGroup("middleware");
    // The settings are captured by reference, so a key is looked up in the group open at the time
    // of the call: "msg_port" is middleware's here, while "server/msg_port" further down is read
    // with no group open.
    const auto port = [&ini](const char* key, int fallback) {
        return ini.contains(key) ? PortValue(ini.value(key).toString().toStdString(), key) : fallback;
    };
    // Used for both sections, this goes through the same range check as the port flags.
    config.AddressingPort = port("addressing_port", config.AddressingPort);
    config.MessagePort = port("msg_port", config.MessagePort);
    config.TaskPort = port("task_port", config.TaskPort);
    config.TransferKey = ini.value("transfer_key", QString::fromUtf8(config.TransferKey)).toString().toUtf8();
    config.NodeId = ini.value("root_node_id", QString::fromUtf8(config.NodeId)).toString().toUtf8();
    // An empty password is no account.
    if (ini.contains("user_id") && !ini.value("user_password").toString().isEmpty())
        config.Users[ini.value("user_id").toString().toUtf8()] = {ini.value("user_password").toString().toUtf8(),
                                                                  false};
    ini.endGroup();
    // With the group closed, keys carry their section. What [middleware] set is now the fallback,
    // which is how [server] comes to win.
    config.ListenAddress = text("server/listen", config.ListenAddress);
    config.AdvertisedAddress = text("server/advertise", config.AdvertisedAddress);
    // Checked as the flags are: a number out of range would be cut to 16 bits, and text read as 0.
    config.AddressingPort = port("server/addr_port", config.AddressingPort);
    config.MessagePort = port("server/msg_port", config.MessagePort);
    config.TaskPort = port("server/task_port", config.TaskPort);
    config.WebPort = port("server/web_port", config.WebPort);
    config.WsPort = port("server/ws_port", config.WsPort);
    config.NodeId = text("server/node_id", config.NodeId);
    config.NodeName = text("server/node_name", config.NodeName);
    config.TransferKey = text("server/transfer_key", config.TransferKey);
    config.CompressMode = text("server/compress_mode", config.CompressMode);
    config.DataDir = ini.value("server/data", config.DataDir).toString();
    // toInt answers 0 for text that is no number. For task_workers ParseServerConfig refuses that
    // 0, since a node needs at least one.
    config.MessageRetentionHours = ini.value("server/message_retention_hours", config.MessageRetentionHours).toInt();
    config.TaskWorkers = ini.value("server/task_workers", config.TaskWorkers).toInt();
    config.TaskQueueLimit = ini.value("server/task_queue", config.TaskQueueLimit).toInt();
    config.ShutdownSeconds = ini.value("server/shutdown_seconds", config.ShutdownSeconds).toInt();
    config.StateDatabase = ini.value("server/state_database", config.StateDatabase).toString();
    config.SendConnectionVerify = SwitchValue(ini, "server/send_connection_verify", config.SendConnectionVerify);
    // The limits are only read here; ParseServerConfig checks them once the file is loaded, as
    // some are bounded by others. DataDirFromArgs loads the file too, without that check.
    TServerLimits& limits = config.Limits;
    ini.beginGroup("limits");
    limits.PendingFrameBytes = ini.value("pending_frame_bytes", limits.PendingFrameBytes).toLongLong();
    limits.MinFrameBytesPerSecond = ini.value("min_frame_bytes_per_second", limits.MinFrameBytesPerSecond).toLongLong();
    limits.FrameRateSeconds = ini.value("frame_rate_seconds", limits.FrameRateSeconds).toInt();
    limits.FirstFrameSeconds = ini.value("first_frame_seconds", limits.FirstFrameSeconds).toInt();
    limits.IdleSeconds = ini.value("idle_seconds", limits.IdleSeconds).toInt();
    limits.ConnectionsPerAddress = ini.value("connections_per_address", limits.ConnectionsPerAddress).toInt();
    limits.UnauthenticatedConnections =
        ini.value("unauthenticated_connections", limits.UnauthenticatedConnections).toInt();
    limits.UnauthenticatedPerAddress =
        ini.value("unauthenticated_per_address", limits.UnauthenticatedPerAddress).toInt();
    limits.OutputBytesPerConnection =
        ini.value("output_bytes_per_connection", limits.OutputBytesPerConnection).toLongLong();
    limits.ReadPauseBytes = ini.value("read_pause_bytes", limits.ReadPauseBytes).toLongLong();
    limits.OutputBytesPerAddress = ini.value("output_bytes_per_address", limits.OutputBytesPerAddress).toLongLong();
    limits.OutputBytes = ini.value("output_bytes", limits.OutputBytes).toLongLong();
    limits.FreeLoginFailures = ini.value("free_login_failures", limits.FreeLoginFailures).toInt();
    limits.LoginDelayMaxMs = ini.value("login_delay_max_ms", limits.LoginDelayMaxMs).toInt();
    ini.endGroup();
    ini.beginGroup("cluster");
    config.ClusterDatabase = ini.value("database", config.ClusterDatabase).toString();
    config.ClusterId = ini.value("cluster_id", QString::fromUtf8(config.ClusterId)).toString().toUtf8();
    config.ClusterRefreshSeconds = ini.value("refresh_seconds", config.ClusterRefreshSeconds).toInt();
    config.ClusterStaleSeconds = ini.value("stale_seconds", config.ClusterStaleSeconds).toInt();
    ini.endGroup();
    // The key is the name and the value the password. This comes after [middleware], so an entry
    // here replaces the account a client's settings file brought.
    ini.beginGroup("users");
    for (const QString& name : ini.childKeys())
        config.Users[name.toUtf8()] = {ini.value(name).toString().toUtf8(), false};
    ini.endGroup();
    // Read after [users], so a name that stands in both sections ends up exclusive, with the
    // password given here.
    ini.beginGroup("exclusive_users");
    for (const QString& name : ini.childKeys())
        config.Users[name.toUtf8()] = {ini.value(name).toString().toUtf8(), true};
    ini.endGroup();
    // Passed over in silence, such a section would leave its databases on other grants than the
    // file seems to give.
    if (ini.childGroups().contains("database_statements", Qt::CaseInsensitive))
        throw std::runtime_error("section [database_statements] is no more: a database's grants are "
                                 "[databases] ID.allow = KIND:TABLE, …");
    ini.beginGroup("databases");
    for (const QString& key : ini.childKeys()) {
        // The id is lower-cased here as it is for the flags, so both reach the same map entry.
        // "Sales.allow" gives id sales and setting allow; plain "Sales" has no setting and its
        // value is the database itself.
        const QByteArray id = key.section('.', 0, 0).toLower().toUtf8();
        const QString setting = key.section('.', 1);
        // Grants are read as a list and joined again because QSettings splits an unquoted ini
        // value at its commas, and toString would give nothing for a list of several.
        if (setting.isEmpty())
            config.Databases[id] = ini.value(key).toString();
        else if (setting == "allow")
            PolicyOf(config, id) = WithGrants(PolicyOf(config, id), ini.value(key).toStringList().join(',').toUtf8());
        else if (setting == "detailed_errors")
            PolicyOf(config, id).DetailedErrors = SwitchValue(ini, key.toUtf8().constData(), false);
        else
            throw std::runtime_error("[databases] " + key.toStdString() +
                                     ": a database's settings are ID.allow and "
                                     "ID.detailed_errors");
    }
    ini.endGroup();
    config.PluginPassword = text("server/plugin_password", config.PluginPassword);
    ini.beginGroup("peers");
    // The entry is put back into the form of the --peer flag, so PeerValue checks both. Peers are
    // appended: those of the file and those of the flags add up.
    for (const QString& id : ini.childKeys())
        config.Peers.push_back(PeerValue(id.toStdString() + "=" + ini.value(id).toString().toStdString()));
    ini.endGroup();
}

// Clients wait 15 seconds for a login's answer: a delay must leave room for the answer.
constexpr int kLongestLoginDelayMs = 10000;

} // namespace

QByteArray TServerConfig::Advertised() const {
    if (!AdvertisedAddress.isEmpty())
        return AdvertisedAddress;
    // The wildcard address means "all interfaces" and is none a client could connect to. The
    // loopback address put in its place serves clients on the same machine; others need
    // AdvertisedAddress.
    return ListenAddress == "0.0.0.0" ? QByteArray("127.0.0.1") : ListenAddress;
}

// A relative data folder is resolved against the working directory, so the node and a command that
// looks for its socket must agree on that directory or use a full path.
QString TServerConfig::ControlSocketPath() const {
    // A local socket's name that is no full path would be taken as one in the temporary folder.
    return QDir(DataDir).absoluteFilePath("control.sock");
}

TServerConfig ParseServerConfig(const std::vector<std::string>& args) {
    TServerConfig config;
    config.DataDir = DefaultDataDir();
    // hardware_concurrency may answer 0 when the count is unknown; the floor of 2 covers that and
    // machines with a single core.
    config.TaskWorkers = std::max(2, int(std::thread::hardware_concurrency()));
    // The config file first, so that flags override it wherever they stand.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--config")
            LoadIni(QString::fromStdString(args[i + 1]), config);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // The two switches are handled before a value is fetched, or they would swallow the next
        // argument.
        if (flag == "--quiet") {
            config.Quiet = true;
            continue;
        }
        if (flag == "--send-connection-verify") {
            config.SendConnectionVerify = true;
            continue;
        }
        // A flag standing last has nothing to take; reading on would go past the end of args.
        if (i + 1 >= args.size())
            throw std::runtime_error("option " + flag + " needs a value");
        // Advancing i here keeps the loop from reading the value as a flag in the next round.
        const std::string& value = args[++i];
        const QByteArray bytes = QByteArray::fromStdString(value);
        // Its file is loaded already, but the pair must still be stepped over.
        if (flag == "--config")
            continue;
        else if (flag == "--listen")
            config.ListenAddress = bytes;
        else if (flag == "--advertise")
            config.AdvertisedAddress = bytes;
        else if (flag == "--addr-port")
            config.AddressingPort = PortValue(value, flag);
        else if (flag == "--msg-port")
            config.MessagePort = PortValue(value, flag);
        else if (flag == "--task-port")
            config.TaskPort = PortValue(value, flag);
        else if (flag == "--node")
            config.NodeId = bytes;
        else if (flag == "--key")
            config.TransferKey = bytes;
        else if (flag == "--user")
            config.Users.insert_or_assign(UserValue(value, false).first, UserValue(value, false).second);
        else if (flag == "--exclusive-user")
            config.Users.insert_or_assign(UserValue(value, true).first, UserValue(value, true).second);
        else if (flag == "--database" || flag == "--database-allow") {
            // Split at the first equals sign, so the value may hold more of them:
            // "sales=postgres:host=db" is database sales with "postgres:host=db".
            const qsizetype eq = bytes.indexOf('=');
            // indexOf gives -1 without a sign and 0 for an empty id; one test refuses both.
            if (eq <= 0)
                throw std::runtime_error(flag + " is given as ID=VALUE");
            const QByteArray id = bytes.left(eq).toLower();
            if (flag == "--database")
                config.Databases[id] = QString::fromUtf8(bytes.mid(eq + 1));
            else
                PolicyOf(config, id) = WithGrants(PolicyOf(config, id), bytes.mid(eq + 1));
        } else if (flag == "--database-statements")
            throw std::runtime_error("--database-statements is no more: a database's grants are "
                                     "--database-allow ID=KIND:TABLE,…");
        else if (flag == "--plugin-password")
            config.PluginPassword = bytes;
        else if (flag == "--peer")
            config.Peers.push_back(PeerValue(value));
        else if (flag == "--compress-mode")
            config.CompressMode = bytes;
        else if (flag == "--data")
            config.DataDir = QString::fromStdString(value);
        else if (flag == "--task-workers")
            config.TaskWorkers = std::stoi(value);
        else if (flag == "--state-database")
            config.StateDatabase = QString::fromStdString(value);
        else if (flag == "--cluster")
            config.ClusterDatabase = QString::fromStdString(value);
        else if (flag == "--cluster-id")
            config.ClusterId = bytes;
        else
            throw std::runtime_error("unknown option " + flag);
    }
    // Filled in only after the file and the flags, because it needs the final data folder and must
    // not appear beside databases the operator named. With /srv/fd as the folder it is
    // sqlite:/srv/fd/hlx.db.
    if (config.Databases.empty())
        config.Databases["hlx"] = "sqlite:" + config.DataDir + "/hlx.db";
    if (config.TaskWorkers < 1 || config.TaskQueueLimit < 0)
        throw std::runtime_error("a node needs at least one task worker and a queue limit of 0 or more");
    const TServerLimits& limits = config.Limits;
    // The pending and output budgets must hold a frame of the greatest length, or such a frame
    // could never fit. The output budgets nest, connection within address within total, as the
    // defaults of 96 MiB, 128 MiB and 1 GiB do; one set alone can therefore break the chain.
    if (limits.PendingFrameBytes < kMaxFrameLength || limits.FrameRateSeconds < 1 || limits.FirstFrameSeconds < 1 ||
        limits.IdleSeconds < 1 || limits.ConnectionsPerAddress < 1 || limits.UnauthenticatedConnections < 1 ||
        limits.UnauthenticatedPerAddress < 1 || limits.OutputBytesPerConnection < kMaxFrameLength ||
        limits.ReadPauseBytes < 1 || limits.OutputBytesPerAddress < limits.OutputBytesPerConnection ||
        limits.OutputBytes < limits.OutputBytesPerAddress || limits.LoginDelayMaxMs < 0 ||
        limits.LoginDelayMaxMs > kLongestLoginDelayMs)
        throw std::runtime_error("a [limits] setting is out of range (the byte budgets take at least one whole frame)");
    if (!config.ClusterDatabase.isEmpty()) {
        if (!config.ClusterDatabase.startsWith("postgres:"))
            throw std::runtime_error("a cluster shares a PostgreSQL database: postgres:CONNINFO");
        // Compared without regard to case, so "N1" and "n1" count as the same id. The two must
        // differ because clients log in under the cluster's id while the nodes tell each other
        // apart by their own.
        if (config.ClusterId.isEmpty() || config.ClusterId.compare(config.NodeId, Qt::CaseInsensitive) == 0)
            throw std::runtime_error("a node of a cluster needs a node id of its own and the cluster's id");
        // Were the stale time no longer than the refresh time, a live node's row could count as
        // gone between two refreshes. The defaults of 5 and 15 seconds leave room for a late one.
        if (config.ClusterRefreshSeconds < 1 || config.ClusterStaleSeconds <= config.ClusterRefreshSeconds)
            throw std::runtime_error("a cluster's stale_seconds must be longer than its refresh_seconds");
        // The kept messages are the cluster's: any node may deliver them.
        if (config.StateDatabase.isEmpty())
            config.StateDatabase = config.ClusterDatabase;
    }
    // Run over the accounts from all sources. A plain password that happens to begin with scrypt$
    // is refused as well, unless it has the form of a hash.
    for (const auto& [name, account] : config.Users)
        if (account.Password.startsWith("scrypt$") && !IsPasswordHash(account.Password))
            throw std::runtime_error("the password hash of account " + name.toStdString() +
                                     " is not one freightdesk-server hash-password makes");
    // Trimmed for the test only: a key with blanks around it is kept as given, and one of nothing
    // but blanks is refused.
    if (config.TransferKey.trimmed().isEmpty())
        throw std::runtime_error("the transfer key must not be empty");
    if (config.NodeId.isEmpty() || config.NodeId.contains(' '))
        throw std::runtime_error("the node id must be a word without blanks (other nodes than the root: name#root)");
    // The comparison is exact, so "gzip" in lower case is refused.
    if (config.CompressMode != "GZIP" && config.CompressMode != "LZO")
        throw std::runtime_error("--compress-mode must be GZIP or LZO");
    return config;
}

QString ControlSocketFromArgs(std::vector<std::string>& args) {
    // Serves only to turn the data folder into the socket's path by the same rule the node uses;
    // the other fields keep their defaults and are not looked at.
    TServerConfig config;
    config.DataDir = DataDirFromArgs(args);
    return config.ControlSocketPath();
}

QString DataDirFromArgs(std::vector<std::string>& args) {
    QString dataDir = DefaultDataDir();
    std::vector<std::string> rest;
    // Goes from left to right, a later option overriding an earlier one. Other arguments keep
    // their order in rest.
    for (size_t i = 0; i < args.size(); ++i) {
        // Without a value after it, the option falls to the other branch and stays in args, where
        // the caller can report it.
        if ((args[i] == "--data" || args[i] == "--config") && i + 1 < args.size()) {
            if (args[i] == "--data") {
                dataDir = QString::fromStdString(args[i + 1]);
            } else {
                // Starting from the folder found so far makes a file without server/data leave it
                // as it is. LoadIni reads the whole file, so a mistake in an unrelated setting,
                // such as a bad port, raises here too.
                TServerConfig config;
                config.DataDir = dataDir;
                LoadIni(QString::fromStdString(args[i + 1]), config);
                dataDir = config.DataDir;
            }
            ++i;
        } else {
            rest.push_back(args[i]);
        }
    }
    args = rest;
    return dataDir;
}

std::string TakeOption(std::vector<std::string>& args, const std::string& flag, bool required) {
    // Finds the first occurrence only; a repeated option stays in args. The bound leaves out the
    // last argument, so a flag without a value counts as absent.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) {
            // Copied before the erase, which moves later arguments into these places. Returning
            // straight after means no index is used on the shortened list.
            std::string value = args[i + 1];
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            return value;
        }
    }
    if (required)
        throw std::runtime_error(flag + " is required");
    // A caller cannot tell this from an option given with an empty value; PublishCommand treats
    // both as not given for --type and --sequence.
    return {};
}
