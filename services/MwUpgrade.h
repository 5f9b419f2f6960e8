// The self-upgrade's engine. It fetches the module configuration of a node
// (a private block download of at most 1 MiB into "module_config.tmp" in this
// user's private folder: beside an installed program no user may write),
// walks its module list and reports each module to the program, which
// decides whether it is newer and downloads it; then it replaces the running
// program by the downloaded file and restarts. Each module carries the
// publisher's digest and signature, and the list a signed sequence number: only
// the module being checked, signed as a newer build of this program in a list
// no older than one accepted before, is ever installed, and the restart keeps
// the old program until the new one has started.
#pragma once

#include "UserConnection.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

struct TModuleRecord {
    QString FileName;
    QString FileType;
    QString FileVersion;
    QByteArray Digest;     // lower-case hex SHA-256 of the module file, as published
    QByteArray Signature;  // hex Ed25519 signature over name, type, version and digest
    bool Verified = false; // the publisher's signature holds for it and for the list it came in
};

class TMwUpgrade {
public:
    TUserConnection* UserConn() const { return m_connection; }
    void SetUserConn(TUserConnection* connection) { m_connection = connection; }
    int TaskTimeout() const { return m_taskTimeout; }
    void SetTaskTimeout(int seconds);
    const QByteArray& TargetNodeId() const { return m_targetNodeId; }
    void SetTargetNodeId(const QByteArray& value);
    const QString& ConfigFile() const { return m_configFile; }
    void SetConfigFile(const QString& value);
    // The publisher's Ed25519 public key (32 raw bytes); without it no module verifies.
    QByteArray PublisherKey;
    // The running program's version: only a module signed as newer replaces it.
    double ProgramVersion = 0;
    // The largest module a caller downloads; the module list itself is at most kMaxConfigBytes.
    static constexpr qint64 kDefaultMaxModuleBytes = qint64(1) << 30;
    qint64 MaxModuleBytes = kDefaultMaxModuleBytes;
    static constexpr qint64 kMaxConfigBytes = 1 << 20;
    // Refuse a signed list older than the newest this user accepted, and remember each one accepted.
    // Off for a tool that only shows what a node offers.
    bool GuardListSequence = true;

    std::function<void(TMwUpgrade* sender, const QString& moduleType, const QString& moduleName,
                       const QString& newVersion)>
        OnCheckModule;
    std::function<void(TMwUpgrade* sender, int allModules, int currentModuleIndex)> OnUpgradeProgress;
    std::function<void(TMwUpgrade* sender)> OnUpgradeComplete;
    std::function<void(TMwUpgrade* sender, const QString& failReason)> OnUpgradeFail;
    std::function<void(TMwUpgrade* sender)> BeforeRestart;
    std::function<void(TMwUpgrade* sender, const QString& failReason)> ReplaceSelfFail;
    // How long the new program may take to confirm its start before the old one is put back.
    int RestartConfirmSeconds = 60;
    // The program was installed by the system's package manager, which replaces it, whoever runs it.
    bool InstalledBySystem = false;

    // Fetches the configuration and walks its module list; every outcome is an event.
    void StartUpgrade();
    // The module list of the last StartUpgrade, its sequence number and whether the publisher signed it.
    const std::vector<TModuleRecord>& Modules() const { return m_modules; }
    qint64 ListSequence() const { return m_listSequence; }
    bool ListVerified() const { return m_listVerified; }
    // Where the local copy of the configuration goes, in this user's private folder (made when missing);
    // empty, with the reason in error, when no such folder can be had safely.
    static QString LocalConfigPath(QString* error = nullptr);

    // Whether the running program may replace its own file; when not (a system installation),
    // ReplaceSelfFail says so and names the way to upgrade. Asked before a module is downloaded.
    bool MayReplaceSelf();
    // The folder, private to this user, that modules are downloaded into; empty (with
    // ReplaceSelfFail) when it cannot be had safely.
    QString DownloadFolder();
    // Installs newFileName in place of the running program and restarts it. Called from OnCheckModule:
    // the file must be the module being checked, signed by the publisher in a list no older than one
    // accepted before, naming this program and signed as newer than ProgramVersion. On success
    // BeforeRestart fires and the application is told to quit; otherwise ReplaceSelfFail says why and
    // nothing is started.
    void ReplaceSelf(const QString& newFileName);
    // The sequence number of the newest module list signed with publisherKey this user accepted; an older
    // one is refused.
    static qint64 AcceptedListSequence(const QByteArray& publisherKey);

private:
    void Fail(const QString& reason);
    void FailReplace(const QString& reason);
    QString CheckedModule(const QString& staged) const;
    bool ReadModules(const QString& path);
    // Whether the list just read may be walked (it is no older than one accepted before); remembers it.
    bool AcceptList();

    QPointer<TUserConnection> m_connection;
    int m_taskTimeout = 30;
    QByteArray m_targetNodeId = "china";
    QString m_configFile = "upgradefiles\\modulelist.txt";
    std::vector<TModuleRecord> m_modules;
    qint64 m_listSequence = 0;
    bool m_listVerified = false;
    const TModuleRecord* m_checking = nullptr; // the module OnCheckModule is called for
    bool m_restartStarted = false;
};
