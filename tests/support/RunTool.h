// Runs one of our command-line programs to its end, for tests.
#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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

private:
    QTemporaryDir m_keys;
    QByteArray m_publicKey;
};
