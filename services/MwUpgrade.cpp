#include "MwUpgrade.h"

#include "FileTransfer.h"
#include "ModuleSignature.h"
#include "MwJson.h"
#include "ServiceProperties.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

void TMwUpgrade::SetTaskTimeout(int seconds) {
    ::SetTaskTimeout(m_taskTimeout, seconds);
}

void TMwUpgrade::SetTargetNodeId(const QByteArray& value) {
    if (value.compare(m_targetNodeId, Qt::CaseInsensitive) != 0)
        m_targetNodeId = value;
}

void TMwUpgrade::SetConfigFile(const QString& value) {
    if (value != m_configFile)
        m_configFile = value;
}

QString TMwUpgrade::LocalConfigPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath("module_config.tmp");
}

void TMwUpgrade::Fail(const QString& reason) {
    if (OnUpgradeFail)
        OnUpgradeFail(this, reason);
}

bool TMwUpgrade::ReadModules(const QString& path) {
    m_modules.clear();
    try {
        const std::unique_ptr<TMwJson> config = TMwJson::CreateFromFile(path, true);
        const TMwJsonArray* list = config->ArrayOf("ModuleList");
        std::vector<TModuleRecord> modules(size_t(list->Count()));
        for (int i = 0; i < list->Count(); ++i) {
            const TMwJson* module = list->ObjectAt(i);
            TModuleRecord& record = modules[size_t(i)];
            record.FileName = QString::fromUtf8(module->TextOf("FileName"));
            record.FileType = QString::fromUtf8(module->TextOf("FileType"));
            record.FileVersion = QString::fromUtf8(module->TextOf("FileVersion"));
            // Members older configurations lack: a module without them verifies under no key.
            if (module->FindValue(kModuleDigestMember) && module->FindValue(kModuleSignatureMember)) {
                record.Digest = module->TextOf(kModuleDigestMember);
                record.Signature = module->TextOf(kModuleSignatureMember);
                record.Verified = VerifyModule(
                    PublisherKey,
                    {record.FileName.toUtf8(), record.FileType.toUtf8(), record.FileVersion.toUtf8(), record.Digest},
                    record.Signature);
            }
        }
        m_modules = std::move(modules);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TMwUpgrade::StartUpgrade() {
    if (m_configFile.trimmed().isEmpty())
        return Fail("Config filename not assigned!");
    if (m_targetNodeId.trimmed().isEmpty())
        return Fail("Target node Id not assigned!");
    TUserConnection* connection = m_connection;
    if (!connection || !connection->Connected())
        return Fail("UserConnection not ready!");
    const QString local = LocalConfigPath();
    bool downloaded = false;
    {
        TFileTransfer transfer;
        transfer.SetUserConnection(connection);
        transfer.SetTargetNodeId(m_targetNodeId);
        downloaded = transfer.Download(m_configFile, local, 0);
    }
    if (!downloaded)
        return Fail("Download module config file failed!");
    if (!ReadModules(local)) {
        QFile::remove(local);
        return Fail("Load config file failed!");
    }
    // A handler may start the engine again: the walk keeps its own list.
    const std::vector<TModuleRecord> modules = m_modules;
    const int count = int(modules.size());
    for (int i = 1; i <= count; ++i) {
        const TModuleRecord& module = modules[size_t(i - 1)];
        if (OnCheckModule)
            OnCheckModule(this, module.FileType, module.FileName, module.FileVersion);
        if (OnUpgradeProgress)
            OnUpgradeProgress(this, count, i);
    }
    QFile::remove(local);
    if (OnUpgradeComplete)
        OnUpgradeComplete(this);
}
