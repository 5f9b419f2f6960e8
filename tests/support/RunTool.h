// Runs one of our command-line programs to its end, for tests.
#pragma once

#include "ModuleSignature.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

// The program's standard output, trimmed; a failure unless it ends with expectedCode within 30 s.
inline QByteArray RunTool(const QString& program, const QStringList& args, int expectedCode = 0) {
    QProcess tool;
    tool.start(program, args);
    EXPECT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.exitCode(), expectedCode)
        << args.join(' ').toStdString() << ": " << tool.readAllStandardError().toStdString();
    return tool.readAllStandardOutput().trimmed();
}

// A publisher of upgrades: a key pair made by `freightdesk-server keygen`, and `publish` with it.
class TestPublisher {
public:
    TestPublisher() {
        RunTool(FD_SERVER_PATH, {"keygen", "--out", m_keys.path()});
        QFile publicKey(PublicKeyFile());
        if (publicKey.open(QIODevice::ReadOnly))
            m_publicKey = QByteArray::fromHex(publicKey.readAll().trimmed());
    }
    QString PublicKeyFile() const { return m_keys.filePath("publisher.pub"); }
    QString PrivateKeyFile() const { return m_keys.filePath("publisher.key"); }
    const QByteArray& PublicKey() const { return m_publicKey; } // 32 raw bytes
    // Publishes files as modules of a version into a server's data folder; publish's output.
    QByteArray Publish(const QStringList& files, const QString& version, const QString& dataDir) const {
        return RunTool(FD_SERVER_PATH,
                       QStringList{"publish", "--key", PrivateKeyFile(), "--version", version, "--data", dataDir} +
                           files);
    }
    // The module objects of a data folder's list as publish wrote it.
    static QJsonArray ListedModules(const QString& dataDir) {
        QFile config(dataDir + "/upgradefiles/config.mcf");
        return config.open(QIODevice::ReadOnly)
                   ? QJsonDocument::fromJson(config.readAll()).object()["ModuleList"].toArray()
                   : QJsonArray();
    }
    // Writes a data folder's list of these module objects (as publish made them, of any versions), signed
    // as a whole with this publisher's key under a sequence number: a new one (publish's way) unless given.
    void WriteList(const QString& dataDir, const QJsonArray& modules, qint64 sequence = 0) const {
        std::vector<TModuleIdentity> identities;
        for (const QJsonValue& module : modules)
            identities.push_back({module["FileName"].toString().toUtf8(), module["FileType"].toString().toUtf8(),
                                  module["FileVersion"].toString().toUtf8(),
                                  module[kModuleDigestMember].toString().toUtf8()});
        if (sequence == 0)
            sequence = std::max(QDateTime::currentMSecsSinceEpoch(), ++m_lastSequence);
        m_lastSequence = sequence;
        QFile key(PrivateKeyFile());
        EXPECT_TRUE(key.open(QIODevice::ReadOnly));
        const QJsonObject list{
            {"ModuleList", modules},
            {kListSequenceMember, QString::number(sequence)},
            {kListSignatureMember,
             QString::fromLatin1(SignModuleList(QByteArray::fromHex(key.readAll().trimmed()), sequence, identities))}};
        QFile config(dataDir + "/upgradefiles/config.mcf");
        EXPECT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QJsonDocument(list).toJson());
    }

private:
    QTemporaryDir m_keys;
    QByteArray m_publicKey;
    mutable qint64 m_lastSequence = 0;
};
