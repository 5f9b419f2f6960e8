// What one freightdesk-server node is: its ports, node id, transfer key,
// users, compression mode, data folder and the other nodes it knows. Read
// from an ini file and overridden by command-line flags.
#pragma once

#include "MwDefaults.h"
#include "MwProtocol.h"

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>
#include <vector>

struct TServerUser {
    QByteArray Password;
    // A new login of an exclusive user supplants its older session; shared accounts never do.
    bool Exclusive = false;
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
    // Per database: the first words of the statements it accepts ("any" or absent: all).
    std::map<QByteArray, QByteArray> DatabaseStatements;
    QByteArray PluginPassword; // empty: plug-in calls need none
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
