// A small program that upgrades itself, built once per version. Started as
// "upgrade" with a node's ports, it fetches the module list, downloads a newer
// build of itself into its private folder and replaces itself. Started
// otherwise, as the restart starts it, it notes its version, confirms its start
// (unless FD_PROBE_NO_CONFIRM is set: a build that cannot start) and ends.
// With FD_PROBE_REPLACE_TWICE set it asks for the replacement twice.
// Each step is a line in the file FD_PROBE_MARKER names.
#include "FileTransfer.h"
#include "MwUpgrade.h"
#include "RestartScript.h"
#include "UserConnection.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {

const QString kVersion = PROBE_VERSION;

void Note(const QString& line) {
    QFile marker(qEnvironmentVariable("FD_PROBE_MARKER"));
    if (marker.open(QIODevice::Append))
        marker.write(line.toUtf8() + '\n');
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.value(1) != "upgrade") {
        Note("version " + kVersion + " started");
        if (!qEnvironmentVariableIsSet("FD_PROBE_NO_CONFIRM") && ConfirmRestart())
            Note("version " + kVersion + " confirmed");
        return 0;
    }
    // upgrade ADDRESSING-PORT MESSAGE-PORT TASK-PORT PUBLISHER-KEY-HEX CONFIRM-SECONDS
    TUserConnection connection;
    connection.SetRootNodeId("china");
    connection.SetRootNodeAddress("127.0.0.1");
    connection.SetUserNodeId("china");
    connection.SetRootNodeAddressingPort(args.value(2).toInt());
    connection.SetUserNodeMsgPort(args.value(3).toInt());
    connection.SetUserNodeTaskPort(args.value(4).toInt());
    connection.SetUserId("admin");
    connection.SetUserPassword("secret");

    TMwUpgrade upgrade;
    upgrade.SetUserConn(&connection);
    upgrade.SetConfigFile("upgradefiles\\config.mcf");
    upgrade.PublisherKey = QByteArray::fromHex(args.value(5).toLatin1());
    upgrade.ProgramVersion = kVersion.toDouble();
    upgrade.RestartConfirmSeconds = args.value(6).toInt();
    int exitCode = 0;
    upgrade.OnCheckModule = [&](TMwUpgrade*, const QString&, const QString& name, const QString& version) {
        if (version.toDouble() <= kVersion.toDouble() || !upgrade.MayReplaceSelf())
            return;
        const QString folder = upgrade.DownloadFolder();
        if (folder.isEmpty())
            return;
        const QString local = folder + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        TFileTransfer transfer;
        transfer.SetUserConnection(&connection);
        transfer.SetTargetNodeId("china");
        if (!transfer.Download(name, local, 0)) {
            Note("download failed");
            exitCode = 4;
            return;
        }
        Note("downloaded");
        upgrade.ReplaceSelf(local);
        if (qEnvironmentVariableIsSet("FD_PROBE_REPLACE_TWICE"))
            upgrade.ReplaceSelf(local);
    };
    upgrade.OnUpgradeFail = [&](TMwUpgrade*, const QString& reason) {
        Note("upgrade failed: " + reason);
        exitCode = 5;
    };
    upgrade.ReplaceSelfFail = [&](TMwUpgrade*, const QString& reason) {
        Note("replace failed: " + reason);
        exitCode = 3;
    };
    upgrade.BeforeRestart = [&](TMwUpgrade*) {
        Note("before restart");
        connection.Disconnect();
    };
    QTimer::singleShot(0, [&] {
        Note("version " + kVersion + " upgrading");
        if (!connection.Connect() || !connection.Login()) {
            Note("no session");
            exitCode = 2;
        } else {
            upgrade.StartUpgrade();
        }
        QCoreApplication::exit(exitCode);
    });
    return application.exec();
}
