// The session commands of freightdesk-cli: they open a real session with a
// middleware server. Every one takes the same connection settings:
//   --config FILE (the client's ini file, section [middleware]) and the flags
//   --host H --standby H --addr-port N --msg-port N --task-port N --node ID --key K --user U --password P
#pragma once

#include <string>
#include <vector>

int RunConnectCommand(const std::vector<std::string>& args);
int RunListenCommand(const std::vector<std::string>& args);
