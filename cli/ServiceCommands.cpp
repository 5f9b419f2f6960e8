/*
 * Runs four one-shot operations on a node of the middleware: an SQL statement, the read of an ini
 * value, a file download and a look at the modules offered for upgrade. Each command parses its
 * arguments, builds the Qt application object and a connection, and opens the session through
 * Open, which has already printed the error object when it returns false. The class that does the
 * work then borrows the connection by pointer, gets its target node and runs, and the session is
 * closed before the result is printed. Wrong usage leaves as CommandError, and a failed operation
 * returns 1.
 */
#include "ServiceCommands.h"

#include "CommandLine.h"
#include "ConnectionSettings.h"
#include "DbAccessor.h"
#include "FileTransfer.h"
#include "MwUpgrade.h"
#include "ParcelJson.h"
#include "RemoteIniFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <cstdio>
#include <limits>
#include <unistd.h>

namespace {

// Takes the command's own names by value and adds the shared ones, so that the parser accepts
// both; a name in both sets is kept once. The two calls must return a reference to one lasting
// set, because begin and end have to belong to the same container.
std::set<std::string> With(std::set<std::string> options) {
    options.insert(ConnectionOptions().begin(), ConnectionOptions().end());
    return options;
}

// dump() without an indent gives a single line, and the flush hands it on at once even when
// standard output is a pipe. A string that is not valid UTF-8 makes dump() throw, which main
// reports.
void Print(const OrderedJson& object) {
    std::printf("%s\n", object.dump().c_str());
    std::fflush(stdout);
}

// The nested braces become objects because each inner list is a pair that starts with a string:
// code 09001 and text x give {"error":{"code":"09001","text":"x"}}.
OrderedJson Error(const QByteArray& code, const QByteArray& text) {
    return {{"error", {{"code", code.toStdString()}, {"text", text.toStdString()}}}};
}

// Connects (and logs in with --login); prints the error object on failure.
bool Open(const CommandLine& line, TUserConnection& connection, bool keyIsTransferKey = true) {
    ApplyConnectionSettings(line, connection, keyIsTransferKey);
    // Login is tried only with --login and only once Connect has succeeded, so the last error
    // printed below belongs to the step that failed.
    if (connection.Connect() && (!line.Flag("login") || connection.Login()))
        return true;
    Print(Error(connection.LastErrorCode(), connection.LastErrorText()));
    return false;
}

} // namespace

// Returns 0 when the statement ran and 1 when the session or the statement failed. The statement
// has to arrive as one argument: SELECT 1 without quotes makes two and is refused before anything
// connects.
int RunSqlCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, With({"target-node", "db", "timeout"}), {"login"});
    if (line.Positional().size() != 1)
        throw CommandError("usage: sql --target-node N --db ID [--timeout S] \"STATEMENT\"");
    // Without --timeout this holds no value, and the accessor then keeps the timeout it came with.
    const std::optional<int> timeout = line.IntOption("timeout", 1, 300);
    // QCoreApplication keeps references to argc and argv, so the object that holds them is
    // declared first and outlives it.
    TAppArguments arguments;
    QCoreApplication app(arguments.Argc, arguments.Argv);
    TUserConnection connection;
    if (!Open(line, connection))
        return 1;
    TDBAPool pool;
    TDBAccessor* accessor = pool.BorrowAccessor();
    accessor->SetUserConnection(&connection);
    accessor->SetTargetNodeId(QByteArray::fromStdString(line.RequiredOption("target-node")));
    accessor->SetTargetDatabaseId(QByteArray::fromStdString(line.RequiredOption("db")));
    if (timeout)
        accessor->SetTaskTimeout(*timeout);
    int affected = 0;
    const bool ok = accessor->ExecuteSQL(QString::fromStdString(line.Positional()[0]), affected);
    // Code and text are copied out while the accessor is still borrowed; after ReturnAccessor it
    // belongs to the pool again and must not be used.
    QByteArray code, text;
    accessor->GetLastErrorInfo(code, text);
    pool.ReturnAccessor(accessor);
    connection.Disconnect();
    Print(ok ? OrderedJson{{"rowsAffected", affected}} : Error(code, text));
    return ok ? 0 : 1;
}

// Prints the value bare, not as JSON, so that a script can take it as it stands. When the read
// fails, the message goes to standard error and standard output gets nothing.
int RunIniReadCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, With({"target-node", "file", "section", "key", "default", "timeout"}), {"login"});
    if (!line.Positional().empty())
        throw CommandError("usage: ini-read --target-node N --file F --section S --key K [--default D]");
    const std::optional<int> timeout = line.IntOption("timeout", 1, 300);
    TAppArguments arguments;
    QCoreApplication app(arguments.Argc, arguments.Argv);
    TUserConnection connection;
    if (!Open(line, connection, false)) // --key is the ini key here
        return 1;
    TRemoteIniFile ini;
    ini.SetUserConn(&connection);
    ini.SetTargetNodeId(QByteArray::fromStdString(line.RequiredOption("target-node")));
    ini.IniFilename = QString::fromStdString(line.RequiredOption("file"));
    if (timeout)
        ini.SetTaskTimeout(*timeout);
    QString value;
    const bool ok = ini.ReadString(QString::fromStdString(line.RequiredOption("section")),
                                   QString::fromStdString(line.RequiredOption("key")),
                                   QString::fromStdString(line.Option("default").value_or("")), value);
    connection.Disconnect();
    if (!ok) {
        std::fprintf(stderr, "freightdesk-cli: the remote ini value could not be read\n");
        return 1;
    }
    std::printf("%s\n", value.toStdString().c_str());
    return 0;
}

namespace {

// One line of progress on a terminal, redrawn in place: blocks, bytes, rate and time left.
void DrawProgress(int maxBlocks, int okBlocks, int blockSize, double seconds) {
    // Computed in double because the product can pass the range of int: 300000 blocks of 8192
    // bytes are 2457600000. Each block counts in full, so a shorter last block makes the figure
    // slightly high.
    const double bytes = double(okBlocks) * blockSize;
    // The first call can come within the first millisecond; rate and time left then show 0 and
    // nothing is divided by zero.
    const double rate = seconds > 0 ? bytes / seconds : 0;
    // With 250 of 1000 blocks of 8192 bytes done in 2 s, the rate is 1024000 bytes/s and the
    // 6144000 bytes to go take 6 s.
    const double left = rate > 0 ? (double(maxBlocks - okBlocks) * blockSize) / rate : 0;
    constexpr int kWidth = 30;
    // Multiplies in 64 bits before dividing, as dividing first would give 0 until the end: 30 *
    // 250 / 1000 fills 7 places. With no blocks at all the bar is shown full.
    const int filled = maxBlocks > 0 ? int(int64_t(kWidth) * okBlocks / maxBlocks) : kWidth;
    // The carriage return puts the next call on top of this line, and the bar is padded to kWidth
    // so that the figures keep their place.
    std::fprintf(stderr, "\r[%-*s] %d/%d blocks  %.1f MiB  %.1f MiB/s  %.0f s left ", kWidth,
                 std::string(size_t(filled), '#').c_str(), okBlocks, maxBlocks, bytes / (1 << 20), rate / (1 << 20),
                 left);
    std::fflush(stderr);
}

} // namespace

int RunDownloadCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, With({"target-node", "first-block", "threads", "block-size"}), {"login", "compress"});
    if (line.Positional().size() != 2)
        throw CommandError("usage: download --target-node N REMOTE LOCAL [--first-block K] [--threads T] "
                           "[--block-size B] [--compress]");
    // Left out, these options mean a start at block 0, 4 threads and blocks of 8192 bytes; a block
    // may have at most 16 << 20 = 16777216 bytes.
    const int firstBlock = line.IntOption("first-block", 0, std::numeric_limits<int>::max()).value_or(0);
    const int threads = line.IntOption("threads", 1, 16).value_or(4);
    const int blockSize = line.IntOption("block-size", 1, 16 << 20).value_or(8192);
    TAppArguments arguments;
    QCoreApplication app(arguments.Argc, arguments.Argv);
    TUserConnection connection;
    if (!Open(line, connection))
        return 1;
    TFileTransfer transfer;
    transfer.SetUserConnection(&connection);
    transfer.SetTargetNodeId(QByteArray::fromStdString(line.RequiredOption("target-node")));
    transfer.SetThreadCount(threads);
    transfer.SetBlockSize(blockSize);
    transfer.CompressBlock = line.Flag("compress");
    QElapsedTimer clock;
    clock.start();
    // The bar is for a person watching; a script reading standard error gets only errors.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    // Keeps the last total the callback reported for the result line; if the callback never runs,
    // the result shows the first block's number.
    int blocks = firstBlock;
    // The callback refers to local variables of this function, so it must not be called once they
    // are gone.
    transfer.OnFileTransferProgress = [&](int maxBlocks, int okBlocks) {
        blocks = maxBlocks;
        if (terminal)
            DrawProgress(maxBlocks, okBlocks, blockSize, double(clock.elapsed()) / 1000);
    };
    const QString local = QString::fromStdString(line.Positional()[1]);
    const bool ok = transfer.Download(QString::fromStdString(line.Positional()[0]), local, firstBlock);
    // Ends the redrawn line, on failure too, so that later output starts on a line of its own.
    if (terminal)
        std::fputs("\n", stderr);
    connection.Disconnect();
    if (!ok) {
        Print(Error(transfer.ErrorCode(), transfer.ErrorText()));
        return 1;
    }
    // The size is that of the whole local file, so after a resumed download it also counts what an
    // earlier run wrote, while the seconds cover this run alone.
    Print({{"bytes", QFileInfo(local).size()}, {"blocks", blocks}, {"seconds", double(clock.elapsed()) / 1000}});
    return 0;
}

// The exit code depends on the session and on a reported failure. Whether the signatures hold is
// shown only by "verified" and "listVerified", so a script has to read those fields.
int RunUpgradeCheckCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, With({"target-node", "config-file", "public-key"}), {"login"});
    if (!line.Positional().empty())
        throw CommandError("usage: upgrade-check --target-node N [--config-file F] [--public-key FILE]");
    QByteArray publisherKey;
    if (auto file = line.Option("public-key")) {
        // fromHex skips characters that are not hex digits, so the decoded size is what gets
        // tested: 64 digits give 32 bytes.
        publisherKey = QByteArray::fromHex(ReadAll(*file).trimmed());
        if (publisherKey.size() != 32)
            throw CommandError(*file + " holds no public key (64 hex digits)");
    }
    TAppArguments arguments;
    QCoreApplication app(arguments.Argc, arguments.Argv);
    TUserConnection connection;
    if (!Open(line, connection))
        return 1;
    TMwUpgrade upgrade;
    upgrade.SetUserConn(&connection);
    upgrade.SetTargetNodeId(QByteArray::fromStdString(line.RequiredOption("target-node")));
    upgrade.SetConfigFile(QString::fromStdString(line.Option("config-file").value_or("upgradefiles\\config.mcf")));
    upgrade.PublisherKey = publisherKey;
    upgrade.GuardListSequence = false; // shows what the node offers, and accepts nothing for the client
    QString failure;
    // The reason is the only sign of failure read after StartUpgrade; while it stays empty, the
    // modules are printed.
    upgrade.OnUpgradeFail = [&failure](TMwUpgrade*, const QString& reason) { failure = reason; };
    upgrade.StartUpgrade();
    connection.Disconnect();
    if (!failure.isEmpty()) {
        Print({{"error", {{"text", failure.toStdString()}}}});
        return 1;
    }
    // Made an array from the start, so that a node without modules shows [] and not null.
    OrderedJson modules = OrderedJson::array();
    for (const TModuleRecord& module : upgrade.Modules())
        modules.push_back({{"name", module.FileName.toStdString()},
                           {"type", module.FileType.toStdString()},
                           {"version", module.FileVersion.toStdString()},
                           {"digest", module.Digest.toStdString()},
                           {"verified", module.Verified}});
    Print({{"modules", modules}, {"listSequence", upgrade.ListSequence()}, {"listVerified", upgrade.ListVerified()}});
    return 0;
}
