// One instance per user: the first start holds a lock named after the
// program's mutex text and listens on a local channel of the same name; a
// second start finds the lock held by a live process, hands its payload (the
// UTF-16 text "show" with its NUL) to the first through the channel, and ends.
// A lock left by a crashed first instance is taken over; a lock that cannot be
// taken for any other reason leaves the start unguarded, and says why. Taking
// the lock and handing over need no application object, so a second start
// never opens a display. On the channel a payload travels as a 32-bit
// little-endian length and its bytes, and is taken only once it is whole.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QLocalSocket;

class SingleInstance : public QObject {
public:
    explicit SingleInstance(const QString& mutexName, QObject* parent = nullptr);

    enum class TClaim {
        First,     // this process holds the lock now
        Second,    // a live process holds it: hand over and end
        Unguarded, // no lock to be had (ClaimProblem says why): a later start cannot find this one
    };
    TClaim Claim();
    QString ClaimProblem() const { return m_problem; }
    // The first instance starts taking payloads; needs the application object and its event loop.
    // Only the holder of the lock listens: an unguarded start must not take a live one's channel.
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
    QString LockPath() const;

    // The largest payload taken; a later start sends ten bytes.
    static constexpr qsizetype kMaxPayload = 64 * 1024;

private:
    // Takes a payload once it is whole and acknowledges it.
    void TakeFrom(QLocalSocket* client);

    QString m_channel;
    QString m_problem;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};
