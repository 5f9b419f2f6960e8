// An ini file from outside, as `serve --config FILE` reads it: a node's
// settings come out of it, or std::runtime_error says what is wrong with it.
// Settings that come out must be ones a node can run with.
#include "ServerConfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

bool IsPort(int port) {
    return port >= 0 && port <= 65535;
}

void Check(const TServerConfig& config) {
    bool ports = IsPort(config.AddressingPort) && IsPort(config.MessagePort) && IsPort(config.TaskPort) &&
                 IsPort(config.WebPort) && IsPort(config.WsPort);
    for (const TPeerNode& peer : config.Peers)
        ports = ports && IsPort(peer.MsgPort) && IsPort(peer.TaskPort) && IsPort(peer.WebPort) && IsPort(peer.WsPort);
    if (!ports || config.TaskWorkers < 1 || config.TaskQueueLimit < 0 || config.TransferKey.trimmed().isEmpty() ||
        config.NodeId.isEmpty() || (config.CompressMode != "GZIP" && config.CompressMode != "LZO") ||
        config.Databases.empty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir folder;
    static uint64_t serial = 0;
    // A new name each time: the settings reader caches files by name.
    const QString path = folder.filePath(QString::number(++serial) + ".ini");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    try {
        Check(ParseServerConfig({"--config", path.toStdString()}));
    } catch (const std::runtime_error&) {
    }
    QFile::remove(path);
    return 0;
}
