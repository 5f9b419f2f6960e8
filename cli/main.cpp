// freightdesk-cli: a headless tool over the middleware SDK for people who
// inspect and script the system.
#include "CommandLine.h"
#include "DataCommands.h"
#include "HeapTuning.h"
#include "MwCodePage.h"
#include "ServiceCommands.h"
#include "SessionCommands.h"

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// A raw string, printed exactly as it stands, line breaks included; it ends at the first closing
// parenthesis followed by a double quote, so the text must not contain that pair. Defaults named
// here, such as the 5000 ms of listen, are written by hand and have to be changed together with
// the command that applies them.
constexpr const char* kUsage = R"(usage: freightdesk-cli [--codepage N] COMMAND [ARGS]
       freightdesk-cli --help | --version

Data tools (standard input to standard output unless FILE is given):
  parcel decode [--wire] [--key K] [FILE]   parcel image (or wire frame) -> JSON
  parcel encode [--wire] [--key K] [FILE]   JSON -> parcel image (or wire frame)
  cipher encrypt --key K                    bytes -> cipher text
  cipher decrypt --key K                    cipher text -> bytes (streamed: on a fault in the
                                            text, what came before it has been written)
  compress --mode gzip|lzo                  bytes -> compressed form
  decompress --mode gzip|lzo                compressed form -> bytes
  json [FILE]                               read leniently, print the compact text

Session commands (against a middleware server):
  connect [--login] [--counters]            connect (and log in), print the session as JSON
  listen [--login] [--counters] [--reconnect [--retry-interval MS]]
                                            one JSON line per received event until interrupted
  sql --target-node N --db ID [--login] "STATEMENT"
                                            run a statement on a node's database: {"rowsAffected":n}
  download --target-node N REMOTE LOCAL [--first-block K] [--threads T] [--block-size B] [--compress]
                                            fetch a node's file in blocks (a progress bar on a terminal):
                                            {"bytes":n,"blocks":n,"seconds":s}; run again with
                                            --first-block of the first missing block to resume
  upgrade-check --target-node N [--config-file F] [--public-key FILE]
                                            the modules a node offers and the list's sequence number,
                                            and whether each and the list are signed by the
                                            publisher whose key FILE holds (hex)
  ini-read --target-node N --file F --section S --key K [--default D] [--login]
                                            print a value of an ini file on a node
  Connection settings: --config FILE (ini, section [middleware]) and --host H --standby H
  --addr-port N --msg-port N --task-port N --node ID --user U; the transfer key from
  --transfer-key-file F (its first line), FD_TRANSFER_KEY or --key K; the password from
  --password-file F (its first line), FD_PASSWORD or --password P. Prefer the files or the
  variables: every user of the machine can read a command line (ps), and the tool says so.
  listen ends with the error object's code 09001 when the session drops; with --reconnect it
  recovers the session instead (every 5000 ms by default) and prints each step as an event.

--codepage N sets the ANSI code page of names and texts (default 936).
)";

using Command = std::function<int(const std::vector<std::string>&)>;

// Maps each command name to the function that runs it and returns the exit code. The compress and
// decompress entries share one function and differ only in the flag their lambdas add. A new
// command needs an entry here to be found and a line in kUsage to be shown.
const std::map<std::string, Command>& Commands() {
    // Built on the first call and kept until the program ends, so each call returns the same map;
    // main compares iterators from separate calls and depends on that.
    static const std::map<std::string, Command> commands = {
        {"parcel", RunParcelCommand},
        {"cipher", RunCipherCommand},
        {"compress", [](const auto& args) { return RunCompressCommand(args, false); }},
        {"decompress", [](const auto& args) { return RunCompressCommand(args, true); }},
        {"json", RunJsonCommand},
        {"connect", RunConnectCommand},
        {"listen", RunListenCommand},
        {"sql", RunSqlCommand},
        {"ini-read", RunIniReadCommand},
        {"download", RunDownloadCommand},
        {"upgrade-check", RunUpgradeCheckCommand},
    };
    return commands;
}

} // namespace

// Handles the code page first, then version and help, then hands the rest to a command. The result
// is the command's own exit code, or 1 after an exception or when no command was given.
int main(int argc, char** argv) {
    KeepBlockBuffersForReuse();
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Recognised only as the first argument and only with a value after it; alone, it falls
        // through to the lookup and is reported as an unknown command.
        if (args.size() >= 2 && args[0] == "--codepage") {
            // The range 1 to 65535 fits uint16_t, so the casts below lose nothing.
            const int codePage = ParseInt(args[1], 1, 65535, "--codepage");
            if (!IsCodePageSupported(uint16_t(codePage)))
                throw CommandError("code page " + args[1] + " is not supported");
            SetSystemAnsiCodePage(uint16_t(codePage));
            // Removes the option and its value, so that the command name is first again:
            // --codepage 936 json f.txt becomes json f.txt.
            args.erase(args.begin(), args.begin() + 2);
        }
        if (!args.empty() && args[0] == "--version") {
            std::printf("freightdesk-cli %s\n", FD_VERSION);
            return 0;
        }
        // Help that was asked for goes to standard output with 0. With no arguments the same text
        // goes to standard error with 1, so a script does not take it for a result.
        if (args.empty() || args[0] == "--help" || args[0] == "help") {
            std::fputs(kUsage, args.empty() ? stderr : stdout);
            return args.empty() ? 1 : 0;
        }
        const auto command = Commands().find(args[0]);
        if (command == Commands().end())
            throw CommandError("unknown command " + args[0] + " (see --help)");
        // The command gets a new vector without its own name, so its first argument is at index 0.
        return command->second({args.begin() + 1, args.end()});
    } catch (const CommandError& e) {
        std::fprintf(stderr, "freightdesk-cli: %s\n", e.what());
    } catch (const std::exception& e) {
        // Also reports what the libraries throw, such as a JSON text that cannot be written out.
        std::fprintf(stderr, "freightdesk-cli: %s\n", e.what());
    }
    // Reached only after one of the handlers above has printed its message.
    return 1;
}
