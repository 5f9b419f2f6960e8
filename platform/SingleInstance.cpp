#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <unistd.h>

namespace {

// A per-user name: the mutex text may hold any characters, the socket name may not.
QString ChannelFor(const QString& mutexName) {
    const QByteArray digest =
        QCryptographicHash::hash(mutexName.toUtf8() + '/' + QByteArray::number(getuid()), QCryptographicHash::Sha1);
    return "freightdesk-" + QString::fromLatin1(digest.toHex().left(16));
}

QString LockDirectory() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir;
}

} // namespace

SingleInstance::SingleInstance(const QString& mutexName, QObject* parent)
    : QObject(parent), m_channel(ChannelFor(mutexName)) {}

bool SingleInstance::TryBecomeFirst() {
    m_lock = std::make_unique<QLockFile>(LockDirectory() + "/" + m_channel + ".lock");
    m_lock->setStaleLockTime(0); // only a live owner keeps the lock
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        return false;
    }
    return true;
}

void SingleInstance::Listen() {
    QLocalServer::removeServer(m_channel); // a socket file left by a crashed first instance
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(m_channel))
        return; // still the first instance, only unreachable for later starts
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server.nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                const QByteArray payload = client->readAll();
                client->write("1");
                client->flush();
                if (OnCopyData)
                    OnCopyData(payload);
            });
        }
    });
}

bool SingleInstance::SendToFirst(const QByteArray& payload) const {
    QLocalSocket socket;
    socket.connectToServer(m_channel);
    if (!socket.waitForConnected(2000))
        return false;
    socket.write(payload);
    socket.flush();
    // Synchronous like the window message it stands for: wait for the first instance to take it.
    return socket.waitForReadyRead(5000);
}

QByteArray SingleInstance::ShowPayload() {
    static const char16_t kShow[] = u"show"; // with its NUL
    return QByteArray(reinterpret_cast<const char*>(kShow), sizeof kShow);
}

bool SingleInstance::IsShowPayload(const QByteArray& payload) {
    const qsizetype units = payload.size() / 2;
    QString text;
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t unit = char16_t(uchar(payload[2 * i]) | uchar(payload[2 * i + 1]) << 8);
        if (unit == 0)
            break;
        text.append(QChar(unit));
    }
    return text == "show";
}
