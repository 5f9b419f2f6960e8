// The self-upgrade's engine. It fetches the module configuration of a node
// (a private block download into "module_config.tmp" in this user's private
// folder: beside an installed program no user may write),
// walks its module list and reports each module to the program, which
// decides whether it is newer and downloads it; then it replaces the running
// program by the downloaded file and restarts. Each module also carries the
// publisher's digest and signature: only a file that is a module the
// publisher signed is ever installed, and the restart keeps the old program
// until the new one has started.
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
    QByteArray Signature;  // hex Ed25519 signature over name, version and digest
    bool Verified = false; // the signature is the publisher's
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
    // The module list of the last StartUpgrade.
    const std::vector<TModuleRecord>& Modules() const { return m_modules; }
    // Where the local copy of the configuration goes, in this user's private folder (made when missing);
    // empty, with the reason in error, when no such folder can be had safely.
    static QString LocalConfigPath(QString* error = nullptr);

    // Whether the running program may replace its own file; when not (a system installation),
    // ReplaceSelfFail says so and names the way to upgrade. Asked before a module is downloaded.
    bool MayReplaceSelf();
    // The folder, private to this user, that modules are downloaded into; empty (with
    // ReplaceSelfFail) when it cannot be had safely.
    QString DownloadFolder();
    // Installs newFileName in place of the running program and restarts it: the file must be a
    // signed module of the last list. On success BeforeRestart fires and the application is told
    // to quit; otherwise ReplaceSelfFail says why and nothing is started.
    void ReplaceSelf(const QString& newFileName);

private:
    void Fail(const QString& reason);
    void FailReplace(const QString& reason);
    QString CheckedModule(const QString& staged) const;
    bool ReadModules(const QString& path);

    QPointer<TUserConnection> m_connection;
    int m_taskTimeout = 30;
    QByteArray m_targetNodeId = "china";
    QString m_configFile = "upgradefiles\\modulelist.txt";
    std::vector<TModuleRecord> m_modules;
    bool m_restartStarted = false;
};
