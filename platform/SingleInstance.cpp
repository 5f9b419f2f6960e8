#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// A per-user name: the mutex text may hold any characters, the socket name may not.
QString ChannelFor(const QString& mutexName) {
    const QByteArray digest =
        QCryptographicHash::hash(mutexName.toUtf8() + '/' + QByteArray::number(getuid()), QCryptographicHash::Sha1);
    return "freightdesk-" + QString::fromLatin1(digest.toHex().left(16));
}

Q_LOGGING_CATEGORY(lcInstance, "freightdesk.instance")

constexpr int kHandOverTimeout = 5000; // ms

QString LockDirectory() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir;
}

} // namespace

SingleInstance::SingleInstance(const QString& mutexName, QObject* parent)
    : QObject(parent), m_channel(ChannelFor(mutexName)) {}

QString SingleInstance::LockPath() const {
    return LockDirectory() + "/" + m_channel + ".lock";
}

SingleInstance::TClaim SingleInstance::Claim() {
    m_lock = std::make_unique<QLockFile>(LockPath());
    m_lock->setStaleLockTime(0); // only a live owner keeps the lock
    // A lock that names no process may be one a start is writing this moment: look again a few
    // times before it counts as left behind by a start that died before it wrote it.
    constexpr int kLooks = 4;
    for (int look = 1; look <= kLooks + 1; ++look) {
        if (m_lock->tryLock(0))
            return TClaim::First;
        if (m_lock->error() != QLockFile::LockFailedError)
            break; // no lock to be had at all
        qint64 pid = 0;
        QString host, application;
        if (m_lock->getLockInfo(&pid, &host, &application) && pid > 0) {
            if (kill(pid_t(pid), 0) == 0) {
                m_lock.reset();
                return TClaim::Second;
            }
            // The runtime folder is the user's own: a process this user may not signal is not ours.
            m_lock->removeStaleLockFile();
        } else if (look < kLooks) {
            QThread::msleep(50);
        } else {
            m_lock->removeStaleLockFile();
        }
    }
    static const char* const kReasons[] = {"no error", "it is held, but names no live process of this user",
                                           "no permission to create it", "it cannot be created"};
    m_problem = QString("The lock that keeps this program to one start per user cannot be taken (%1: %2). "
                        "This start goes on without it.")
                    .arg(LockPath(), kReasons[std::clamp(int(m_lock->error()), 0, 3)]);
    m_lock.reset();
    return TClaim::Unguarded;
}

void SingleInstance::Listen() {
    if (!m_lock)
        return;
    QLocalServer::removeServer(m_channel); // a socket file left by a crashed first instance
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(m_channel))
        return; // still the first instance, only unreachable for later starts
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server.nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            // A start that connects and never finishes its message is not waited for.
            QTimer::singleShot(kHandOverTimeout, client, [client] { client->abort(); });
            connect(client, &QLocalSocket::readyRead, this, [this, client] { TakeFrom(client); });
        }
    });
}

void SingleInstance::TakeFrom(QLocalSocket* client) {
    if (client->bytesAvailable() < 4)
        return;
    char header[4];
    client->peek(header, 4);
    const quint32 length = qFromLittleEndian<quint32>(header);
    if (length > kMaxPayload) {
        qCWarning(lcInstance, "a later start's message of %u bytes was refused", length);
        client->abort();
        return;
    }
    if (client->bytesAvailable() < 4 + qint64(length))
        return; // the rest is on its way
    client->skip(4);
    const QByteArray payload = client->read(length);
    client->write("1");
    client->flush();
    if (OnCopyData)
        OnCopyData(payload);
}

bool SingleInstance::SendToFirst(const QByteArray& payload) const {
    QLocalSocket socket;
    socket.connectToServer(m_channel);
    if (!socket.waitForConnected(2000))
        return false;
    char header[4];
    qToLittleEndian<quint32>(quint32(payload.size()), header);
    socket.write(header, 4);
    socket.write(payload);
    socket.flush();
    // Synchronous like the window message it stands for: wait for the first instance to take it.
    return socket.waitForReadyRead(kHandOverTimeout);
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
