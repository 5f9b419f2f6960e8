// What one freightdesk-server node is: its ports, node id, transfer key,
// users, compression mode, data folder and the other nodes it knows. Read
// from an ini file and overridden by command-line flags.
#pragma once

#include "MwDefaults.h"
#include "MwProtocol.h"
#include "SqlPolicy.h"

#include <QByteArray>
#include <QString>
#include <limits>
#include <map>
#include <optional>
#include <vector>

struct TServerUser {
    QByteArray Password;
    // A new login of an exclusive user supplants its older session; shared accounts never do.
    bool Exclusive = false;
};

// What the node lets one peer, or all of them together, hold of it: the guards of a server that
// faces the internet. Each refusal is counted (the control channel's "stats").
struct TServerLimits {
    // Bytes held for frames that have not fully arrived, over all connections together.
    qint64 PendingFrameBytes = 256LL << 20;
    // A frame in progress must grow by at least this much per FrameRateSeconds.
    qint64 MinFrameBytesPerSecond = 1024;
    int FrameRateSeconds = 10;
    // A connection must send a valid frame within this time (the message port: a request made with the
    // transfer key, such as a login or a client's request for its connection's info).
    int FirstFrameSeconds = 30;
    // Task and addressing connections with nothing going on are closed after this time; clients
    // keep idle ones for 30 seconds.
    int IdleSeconds = 120;
    int ConnectionsPerAddress = 512;
    // Connections that have not yet made a request that authenticated them (on the message port one made
    // with the transfer key, on the addressing port a valid addressing request, on the task port one whose
    // session or credentials held), in all and from one address.
    int UnauthenticatedConnections = 1024;
    int UnauthenticatedPerAddress = 64;
    // Answers and pushes a peer has not read yet; past ReadPauseBytes the node reads no more of its
    // requests until it reads. The connections of one address hold at most OutputBytesPerAddress, all
    // connections together at most OutputBytes.
    qint64 OutputBytesPerConnection = 96LL << 20;
    qint64 ReadPauseBytes = 1LL << 20;
    qint64 OutputBytesPerAddress = 128LL << 20;
    qint64 OutputBytes = 1LL << 30;
    // Once the free failed logins of one account or from one address are used up, the next answers
    // wait, doubling up to the longest delay; nothing is ever locked out.
    int FreeLoginFailures = 3;
    int LoginDelayMaxMs = 8000;
};

// A node of the same network that this node tells its clients about, as the node list carries it.
using TPeerNode = TNodeListEntry;

struct TServerConfig {
    QByteArray ListenAddress = "127.0.0.1";
    QByteArray AdvertisedAddress; // the address clients are told; the listen address unless given
    int AddressingPort = 5880;
    int MessagePort = 5882;
    int TaskPort = 5881;
    int WebPort = 1880;
    int WsPort = 1881;
    QByteArray NodeId = "china";
    QByteArray NodeName = "Freightdesk node";
    QByteArray TransferKey{kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())};
    QByteArray CompressMode = "GZIP";
    QString DataDir;
    std::map<QByteArray, TServerUser> Users;
    std::vector<TPeerNode> Peers;
    int MessageRetentionHours = 72;
    // Databases of task 107 by lower-case id: "sqlite:PATH" or "postgres:CONNINFO". Without any,
    // the id "hlx" is an SQLite file in the data folder.
    std::map<QByteArray, QString> Databases;
    // Per database: what the clients may run on it ([databases] ID.allow, ID.detailed_errors); a database
    // not named here has the default policy.
    std::map<QByteArray, TSqlPolicy> DatabasePolicies;
    QByteArray PluginPassword; // empty: plug-in calls need none
    // Whether the welcome carries "ConnectionVerifyId", by which a client checks its transfer key
    // against the node's. It is the key itself, scrambled with the connection id that stands in the same
    // welcome: anyone who connects can read the key from it. Off unless an operator turns it on.
    bool SendConnectionVerify = false;
    // Task handlers run on this many worker threads; at most TaskQueueLimit requests wait for one.
    int TaskWorkers = 2;
    int TaskQueueLimit = 64;
    // On SIGTERM running tasks get this long to end.
    int ShutdownSeconds = 10;
    // Where the node keeps what must outlive it (messages kept for absent users): "sqlite:PATH" or
    // "postgres:CONNINFO"; an SQLite file in the data folder unless given.
    QString StateDatabase;
    TServerLimits Limits;
    // The connections the node's descriptors allow, with those kept for its own files and sockets; set
    // at start from the system's limit.
    qint64 MaxConnections = std::numeric_limits<int>::max();
    // A node of a cluster shares this PostgreSQL database ("postgres:CONNINFO") with the other nodes:
    // they find one another there and pass pushes to all through it. Empty: a node on its own.
    QString ClusterDatabase;
    // The node id the clients of a cluster are configured with: every node takes logins for it, and
    // the addressing port answers it with the least-loaded live node.
    QByteArray ClusterId;
    // Each node refreshes its row this often; a row older than ClusterStaleSeconds is a node gone.
    int ClusterRefreshSeconds = 5;
    int ClusterStaleSeconds = 15;
    bool Quiet = false;
    // Seed of the connection and session ids; 0 seeds from the system's entropy. A fixed seed
    // makes a node's bytes reproducible, for recordings of whole sessions.
    uint64_t IdSeed = 0;

    QByteArray Advertised() const;
    QString ControlSocketPath() const;
};

// Parses `serve` arguments (and the --config file they name). Raises std::runtime_error on bad input.
TServerConfig ParseServerConfig(const std::vector<std::string>& args);
// The data folder and control socket for the `push` commands: --data DIR or --config FILE (both
// taken out of args).
QString ControlSocketFromArgs(std::vector<std::string>& args);
QString DataDirFromArgs(std::vector<std::string>& args);
// Takes "flag VALUE" out of args and answers VALUE; empty when absent, or raises when required.
std::string TakeOption(std::vector<std::string>& args, const std::string& flag, bool required);
