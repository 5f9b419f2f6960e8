// The data tools of freightdesk-cli: parcels, the text cipher, compression and JSON.
#pragma once

#include <string>
#include <vector>

int RunParcelCommand(const std::vector<std::string>& args);
int RunCipherCommand(const std::vector<std::string>& args);
int RunCompressCommand(const std::vector<std::string>& args, bool decompress);
int RunJsonCommand(const std::vector<std::string>& args);
