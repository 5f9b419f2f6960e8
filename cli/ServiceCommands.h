// The service commands of freightdesk-cli: remote SQL, remote ini values and
// block downloads, with the connection settings of the session commands.
#pragma once

#include <string>
#include <vector>

int RunSqlCommand(const std::vector<std::string>& args);
int RunIniReadCommand(const std::vector<std::string>& args);
int RunDownloadCommand(const std::vector<std::string>& args);
int RunUpgradeCheckCommand(const std::vector<std::string>& args);
