#include "MwUpgrade.h"

#include "FileTransfer.h"
#include "LifelineStart.h"
#include "ModuleSignature.h"
#include "MwJson.h"
#include "OwnFiles.h"
#include "RestartScript.h"
#include "ServiceProperties.h"
#include "ServicesLog.h"
#include "UserRegistry.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <cmath>
#include <utility>

namespace {

// What the replacement keeps in the user's private folder.
constexpr char kStagedName[] = "mwapp_new";
constexpr char kScriptName[] = "mwapp_restart.sh";
constexpr char kConfirmName[] = "mwapp_restart.confirm";
constexpr char kLogName[] = "mwapp_restart.log";
constexpr char kConfigCopyName[] = "module_config.tmp";
// Where the sequence number of the newest module list accepted is kept, per user and publisher key: a
// build with a key of its own starts its own count.
constexpr char kUpgradeRegistryKey[] = "\\Software\\hlx";
QString ListSequenceValue(const QByteArray& publisherKey) {
    return "upgrade_list_sequence_" +
           QString::fromLatin1(QCryptographicHash::hash(publisherKey, QCryptographicHash::Sha256).toHex().left(16));
}

// A version as the publisher signed it: a decimal number with '.', nothing else; NaN when it is none.
double SignedVersion(const QString& text) {
    QLocale plain = QLocale::c();
    plain.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = plain.toDouble(text.trimmed(), &ok);
    return ok ? value : std::nan("");
}

} // namespace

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

QString TMwUpgrade::LocalConfigPath(QString* error) {
    QString why;
    const QString folder = PrivateTempDir(&why);
    if (error)
        *error = why;
    return folder.isEmpty() ? QString() : folder + kConfigCopyName;
}

void TMwUpgrade::Fail(const QString& reason) {
    if (OnUpgradeFail)
        OnUpgradeFail(this, reason);
}

bool TMwUpgrade::ReadModules(const QString& path) {
    m_modules.clear();
    m_listSequence = 0;
    m_listVerified = false;
    try {
        const std::unique_ptr<TMwJson> config = TMwJson::CreateFromFile(path, true);
        const TMwJsonArray* list = config->ArrayOf("ModuleList");
        std::vector<TModuleRecord> modules(size_t(list->Count()));
        std::vector<TModuleIdentity> identities;
        bool allSigned = true;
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
            }
            identities.push_back(
                {record.FileName.toUtf8(), record.FileType.toUtf8(), record.FileVersion.toUtf8(), record.Digest});
            record.Verified = VerifyModule(PublisherKey, identities.back(), record.Signature);
            allSigned = allSigned && record.Verified;
        }
        // A module counts as the publisher's only within the whole list it was published in, which is
        // signed with its sequence number.
        if (config->FindValue(kListSequenceMember) && config->FindValue(kListSignatureMember)) {
            bool number = false;
            m_listSequence = config->TextOf(kListSequenceMember).toLongLong(&number);
            m_listVerified =
                number && allSigned &&
                VerifyModuleList(PublisherKey, m_listSequence, identities, config->TextOf(kListSignatureMember));
        }
        for (TModuleRecord& record : modules)
            record.Verified = record.Verified && m_listVerified;
        m_modules = std::move(modules);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

qint64 TMwUpgrade::AcceptedListSequence(const QByteArray& publisherKey) {
    return RegReadString(RegistryRoot::CurrentUser, kUpgradeRegistryKey, ListSequenceValue(publisherKey), "0")
        .toLongLong();
}

bool TMwUpgrade::AcceptList() {
    if (!m_listVerified || !GuardListSequence)
        return true; // nothing of it installs, or it is only shown
    if (m_listSequence < AcceptedListSequence(PublisherKey))
        return false;
    try {
        RegWriteString(RegistryRoot::CurrentUser, kUpgradeRegistryKey, ListSequenceValue(PublisherKey),
                       QString::number(m_listSequence));
    } catch (const std::exception& error) {
        qCWarning(lcServices, "the module list's sequence number cannot be kept: %s", error.what());
    }
    return true;
}

void TMwUpgrade::StartUpgrade() {
    if (m_configFile.trimmed().isEmpty())
        return Fail("Config filename not assigned!");
    if (m_targetNodeId.trimmed().isEmpty())
        return Fail("Target node Id not assigned!");
    TUserConnection* connection = m_connection;
    if (!connection || !connection->Connected())
        return Fail("UserConnection not ready!");
    QString error;
    const QString local = LocalConfigPath(&error);
    if (local.isEmpty())
        return Fail("Download module config file failed! No safe folder for it: " + error);
    {
        TFileTransfer transfer;
        transfer.SetUserConnection(connection);
        transfer.SetTargetNodeId(m_targetNodeId);
        transfer.MaxFileSize = kMaxConfigBytes;
        if (!transfer.Download(m_configFile, local, 0))
            return Fail("Download module config file failed! " + QString::fromUtf8(transfer.ErrorText()));
    }
    if (!ReadModules(local)) {
        QFile::remove(local);
        return Fail("Load config file failed!");
    }
    if (!AcceptList()) {
        QFile::remove(local);
        m_modules.clear();
        return Fail("The module list is older than one already accepted!");
    }
    // A handler may start the engine again: the walk keeps its own list.
    const std::vector<TModuleRecord> modules = m_modules;
    const int count = int(modules.size());
    for (int i = 1; i <= count; ++i) {
        const TModuleRecord& module = modules[size_t(i - 1)];
        // What ReplaceSelf may install during this module's check: this module, and nothing else.
        const TModuleRecord* outer = std::exchange(m_checking, &module);
        if (OnCheckModule)
            OnCheckModule(this, module.FileType, module.FileName, module.FileVersion);
        m_checking = outer;
        if (OnUpgradeProgress)
            OnUpgradeProgress(this, count, i);
    }
    QFile::remove(local);
    if (OnUpgradeComplete)
        OnUpgradeComplete(this);
}

void TMwUpgrade::FailReplace(const QString& reason) {
    if (ReplaceSelfFail)
        ReplaceSelfFail(this, reason);
}

bool TMwUpgrade::MayReplaceSelf() {
    const QString program = QCoreApplication::applicationFilePath();
    QString reason;
    if (InstalledBySystem)
        reason = program + " was installed by the system";
    else if (UserMayReplace(program, &reason))
        return true;
    FailReplace("This program cannot replace itself: " + reason +
                ". Upgrade it with the system's package manager (apt).");
    return false;
}

QString TMwUpgrade::DownloadFolder() {
    QString error;
    const QString folder = PrivateTempDir(&error);
    if (folder.isEmpty())
        FailReplace("No safe folder for the new program: " + error);
    return folder;
}

// Empty when the file is the module being checked, which the publisher signed in a list not older than
// one accepted before, which names this program and is signed as newer than it; else why not. A server
// (or anyone on the way) can pass off neither another signed module nor an older signed build.
QString TMwUpgrade::CheckedModule(const QString& staged) const {
    if (!m_checking)
        return "The new program file is no module of the upgrade list!";
    const TModuleRecord& module = *m_checking;
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (!module.Verified)
        return "The new program file's module is not signed by the publisher!";
    if (QString(module.FileName).replace('\\', '/').section('/', -1) != program)
        return "The new program file is the module of another file!";
    if (!(SignedVersion(module.FileVersion) > ProgramVersion))
        return "The new program file's module is not newer than this program!";
    if (ModuleFileDigest(staged) != module.Digest)
        return "The new program file differs from its module in the upgrade list!";
    return {};
}

void TMwUpgrade::ReplaceSelf(const QString& newFileName) {
    // One restart per run: a second script would take the first one's kept copy for the old program.
    if (m_restartStarted)
        return FailReplace("A restart is already under way!");
    if (!QFileInfo::exists(newFileName))
        return FailReplace("The new program file not found!");
    if (!MayReplaceSelf())
        return;
    const QString folder = DownloadFolder();
    if (folder.isEmpty())
        return;
    // Checked and installed from a copy no one else can change in between.
    const QString staged = folder + kStagedName;
    QString error;
    QFile::remove(staged);
    if (!CopyIntoNewFile(newFileName, staged, 0700, &error))
        return FailReplace("The new program file cannot be read: " + error);
    const QString refusal = CheckedModule(staged);
    if (!refusal.isEmpty()) {
        QFile::remove(staged);
        return FailReplace(refusal);
    }
    TRestartPlan plan;
    plan.Program = QCoreApplication::applicationFilePath();
    plan.NewFile = staged;
    plan.Confirm = folder + kConfirmName;
    plan.Log = folder + kLogName;
    plan.ConfirmSeconds = RestartConfirmSeconds;
    const QString script = folder + kScriptName;
    // Whatever stood at these names before the folder was closed to others goes.
    QFile::remove(script);
    QFile::remove(plan.Log);
    if (!WriteNewFile(script, RestartShellText(plan), 0700, &error))
        return FailReplace("The restart script cannot be written: " + error);
    // The script waits for this process to end, so it can start now and a failure still be told.
    if (!StartWithLifeline("/bin/sh", {script}, &error))
        return FailReplace("The restart script cannot be started: " + error);
    m_restartStarted = true;
    if (QFileInfo(newFileName).absoluteFilePath() != staged)
        QFile::remove(newFileName);
    if (BeforeRestart)
        BeforeRestart(this);
    QCoreApplication::processEvents();
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, &QCoreApplication::quit, Qt::QueuedConnection);
}
