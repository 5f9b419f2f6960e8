// One instance per user: the first start holds a lock named after the
// program's mutex text and listens on a local channel of the same name; a
// second start finds the lock taken, hands its payload (the UTF-16 text
// "show" with its NUL) to the first through the channel, and ends. A lock
// left by a crashed first instance is taken over. Taking the lock and handing
// over need no application object, so a second start never opens a display.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class SingleInstance : public QObject {
public:
    explicit SingleInstance(const QString& mutexName, QObject* parent = nullptr);

    // True when this process is the first instance (it now holds the lock); false when one runs already.
    bool TryBecomeFirst();
    // The first instance starts taking payloads; needs the application object and its event loop.
    void Listen();
    // Hands payload to the running first instance; false when none answers.
    bool SendToFirst(const QByteArray& payload) const;

    // Called in the first instance with every payload a later start sends.
    std::function<void(const QByteArray& payload)> OnCopyData;

    // The payload a second start sends: "show" in UTF-16LE with its terminating NUL (10 bytes).
    static QByteArray ShowPayload();
    // Whether a payload, read as a NUL-terminated UTF-16 string, is exactly "show".
    static bool IsShowPayload(const QByteArray& payload);

    QString ChannelName() const { return m_channel; }

private:
    QString m_channel;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};
