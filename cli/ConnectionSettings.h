// Connection settings of the session commands: an ini file, overridden by flags.
#pragma once

#include "CommandLine.h"

#include <set>
#include <string>

class TUserConnection;

// The options every session command accepts.
const std::set<std::string>& ConnectionOptions();
// Applies --config FILE, then the flags, to a connection; raises CommandError on a bad value.
// --transfer-key K always names the transfer key; --key K does too unless the command uses
// --key for a meaning of its own (ini-read's ini key).
void ApplyConnectionSettings(const CommandLine& line, TUserConnection& connection, bool keyIsTransferKey = true);
