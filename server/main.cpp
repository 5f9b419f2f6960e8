// freightdesk-server: a middleware node for development, tests and the demo.
//   freightdesk-server [serve options]        runs a node; prints its ports as one JSON line
//   freightdesk-server push-news --title T --title-url U --text X --text-url V [--data DIR]
//   freightdesk-server push --response-id N --fields-json FILE [--connection ID] [--data DIR]
//   freightdesk-server stats [--data DIR]       what the running node holds and refused, as JSON
//   freightdesk-server keygen --out DIR
//   freightdesk-server publish --key PRIVATE --version V [--type T] [--sequence N] FILE... [--data DIR]
#include "ControlChannel.h"
#include "EpollEventDispatcher.h"
#include "HeapTuning.h"
#include "MiddlewareServer.h"
#include "NodeCluster.h"
#include "PasswordHash.h"
#include "Publishing.h"
#include "ServerConfig.h"
#include "ServerTasks.h"
#include "TerminationSignals.h"
#include "TrialCertificates.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Descriptors the node needs besides its connections: listeners, logs, the control socket and what is
// accepted before it is refused, and per task worker a few files of its own and, for each database it
// may open and the node's own store, three (an SQLite file in WAL mode takes that many; a PostgreSQL
// connection one).
rlim_t ReservedDescriptors(const TServerConfig& config) {
    const rlim_t databases = std::max<rlim_t>(config.Databases.size(), 1) + 1;
    return 64 + rlim_t(config.TaskWorkers) * (4 + 3 * databases);
}

// Raises the descriptor limit to what the system allows; answers how many connections that leaves.
qint64 RaiseDescriptorLimit(const TServerConfig& config) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::numeric_limits<int>::max();
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t reserved = ReservedDescriptors(config);
    return limit.rlim_cur > reserved ? qint64(std::min<rlim_t>(limit.rlim_cur - reserved, INT32_MAX)) : 0;
}

int StatsCommand(std::vector<std::string> args) {
    const QString control = ControlSocketFromArgs(args);
    if (!args.empty())
        throw std::runtime_error("unknown option " + args.front());
    const nlohmann::ordered_json answer = SendControlRequest(control, {{"command", "stats"}});
    std::printf("%s\n", answer.dump().c_str());
    return answer.contains("error") ? 1 : 0;
}

int PushCommand(std::vector<std::string> args, bool news) {
    const QString control = ControlSocketFromArgs(args);
    nlohmann::ordered_json request;
    if (news) {
        auto text = [](const char* name, const std::string& value) {
            return nlohmann::ordered_json{{"name", name}, {"type", 34}, {"attr", 1}, {"value", value}};
        };
        request["responseId"] = 22;
        request["fields"] = {
            {"fields",
             {text("title", TakeOption(args, "--title", true)),
              text("title_url", TakeOption(args, "--title-url", true)), text("nr", TakeOption(args, "--text", true)),
              text("nr_url", TakeOption(args, "--text-url", true))}}};
    } else {
        request["responseId"] = std::stoi(TakeOption(args, "--response-id", true));
        QFile file(QString::fromStdString(TakeOption(args, "--fields-json", true)));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + file.fileName().toStdString());
        request["fields"] = nlohmann::ordered_json::parse(file.readAll().toStdString());
    }
    const std::string connection = TakeOption(args, "--connection", false);
    if (!connection.empty())
        request["connection"] = std::stoll(connection);
    if (!args.empty())
        throw std::runtime_error("unknown option " + args.front());
    const nlohmann::ordered_json answer = SendControlRequest(control, request);
    std::printf("%s\n", answer.dump().c_str());
    return answer.contains("error") ? 1 : 0;
}

// Secrets an operator should keep elsewhere: each said once at start.
void WarnOfExposedSecrets(const TServerConfig& config, const std::vector<std::string>& args) {
    for (const char* flag : {"--user", "--exclusive-user", "--key", "--plugin-password"})
        if (std::find(args.begin(), args.end(), flag) != args.end())
            qWarning("%s puts a secret on the command line, which every user of this machine can read; "
                     "the config file keeps it ([users], [server] transfer_key, plugin_password)",
                     flag);
    // A database's password may come within its connection string: "password=..." or "user:secret@".
    static const QRegularExpression password(R"(password\s*=|://[^/@\s]*:[^/@\s]*@)",
                                             QRegularExpression::CaseInsensitiveOption);
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if ((args[i] == "--database" || args[i] == "--state-database" || args[i] == "--cluster") &&
            password.match(QString::fromStdString(args[i + 1])).hasMatch())
            qWarning("%s puts a database password on the command line, which every user of this machine can "
                     "read; the config file or the database's password file (~/.pgpass) keeps it",
                     args[i].c_str());
    for (const auto& [name, account] : config.Users)
        if (!IsPasswordHash(account.Password))
            qWarning("the password of account '%s' is kept as plain text; keep what "
                     "`freightdesk-server hash-password` prints instead",
                     name.constData());
}

// hash-password: a password read from standard input (its first line; without echo on a terminal),
// printed as the hash a [users] entry may keep.
int HashPasswordCommand(const std::vector<std::string>& args) {
    if (!args.empty())
        throw std::runtime_error("hash-password takes no arguments: it reads the password from standard input");
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        throw std::runtime_error("no password on standard input");
    std::printf("%s\n", HashPassword(QByteArray::fromStdString(line)).constData());
    return 0;
}

int Serve(QCoreApplication& app, const std::vector<std::string>& args) {
    TServerConfig config = ParseServerConfig(args);
    WarnOfExposedSecrets(config, args);
    TMiddlewareServer* serving = nullptr;
    OnTerminationSignals(&app, [&app, &serving] {
        if (serving)
            serving->Shutdown([&app] { app.exit(0); });
        else
            app.exit(0);
    });
    const qint64 connections = RaiseDescriptorLimit(config);
    config.MaxConnections = connections;
    TTaskHost host(config.TaskWorkers, config.TaskQueueLimit);
    TMiddlewareServer node(config, host);
    node.Start(); // the ports picked by the system are what the cluster learns
    std::unique_ptr<TNodeCluster> cluster;
    if (!config.ClusterDatabase.isEmpty())
        cluster = std::make_unique<TNodeCluster>(node, node.Config());
    TServerTasks tasks(node, host, node.Config(),
                       cluster ? [&cluster](const TPushed& pushed) { cluster->Publish(pushed); }
                               : TServerTasks::TPublish());
    // The workers end before what their jobs use goes, however this function is left.
    const auto stopWorkers = qScopeGuard([&host] { host.Stop(); });
    if (cluster)
        cluster->Start();
    TControlChannel control(node);
    control.Start(config.ControlSocketPath());
    serving = &node;
    if (!config.Quiet)
        qInfo("node %s: up to %lld connections at once (the descriptor limit allows that many), %d task workers",
              config.NodeId.constData(), connections, config.TaskWorkers);
    const nlohmann::ordered_json ports{{"addrPort", node.AddressingPort()},
                                       {"msgPort", node.MessagePort()},
                                       {"taskPort", node.TaskPort()},
                                       {"node", config.NodeId.toStdString()},
                                       {"control", control.Path().toStdString()},
                                       {"maxConnections", connections}};
    std::printf("%s\n", ports.dump().c_str());
    std::fflush(stdout);
    const int rc = app.exec();
    QFile::remove(control.Path());
    if (!host.Idle()) {
        // A handler that outlived the shutdown time cannot be stopped; the process ends around it.
        qWarning("ending with tasks still running");
        std::fflush(stderr);
        std::_Exit(rc);
    }
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    KeepBlockBuffersForReuse();
    // A node holds thousands of sockets: its loop must not look at each of them at every wake-up.
    QCoreApplication::setEventDispatcher(new TEpollEventDispatcher);
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "push-news")
            return PushCommand({args.begin() + 1, args.end()}, true);
        if (!args.empty() && args[0] == "push")
            return PushCommand({args.begin() + 1, args.end()}, false);
        if (!args.empty() && args[0] == "stats")
            return StatsCommand({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "keygen")
            return KeygenCommand({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "tls-selfsigned")
            return TlsSelfSignedCommand({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "hash-password")
            return HashPasswordCommand({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "publish")
            return PublishCommand({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "--version") {
            std::printf("freightdesk-server %s\n", FD_VERSION);
            return 0;
        }
        if (!args.empty() && (args[0] == "--help" || args[0] == "help")) {
            std::printf(
                "usage: freightdesk-server [--config FILE] [--listen ADDR] [--advertise ADDR] [--addr-port N] "
                "[--msg-port N] [--task-port N] [--node ID] [--key K] [--user U:P]... [--exclusive-user U:P]... "
                "[--peer ID=ADDR:MSG:TASK]... [--compress-mode GZIP|LZO] [--data DIR] [--quiet] "
                "[--send-connection-verify]\n"
                "       [--database ID=sqlite:PATH|postgres:CONNINFO]... [--database-allow ID=KIND:TABLE,...|all]... "
                "[--plugin-password P]\n"
                "       [--task-workers N] [--state-database sqlite:PATH|postgres:CONNINFO] "
                "[--cluster postgres:CONNINFO --cluster-id ID]\n"
                "       freightdesk-server push-news --title T --title-url U --text X --text-url V [--data DIR]\n"
                "       freightdesk-server push --response-id N --fields-json FILE [--connection ID] "
                "[--data DIR]\n"
                "       freightdesk-server stats [--data DIR]\n"
                "       freightdesk-server keygen --out DIR\n"
                "       freightdesk-server tls-selfsigned --out DIR --name HOST [--days N]\n"
                "       freightdesk-server hash-password < PASSWORD\n"
                "       freightdesk-server publish --key PRIVATE --version V [--type T] [--sequence N] FILE... "
                "[--data DIR]\n"
                "       freightdesk-server --help | --version\n");
            return 0;
        }
        return Serve(app, args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "freightdesk-server: %s\n", e.what());
        return 1;
    }
}
