// Pushed messages kept for the users who were away when they went out, so
// that a client can ask for their ids after it logs in (task 7).
#pragma once

#include <QByteArray>
#include <QList>
#include <chrono>
#include <map>

class TMessageStore {
public:
    explicit TMessageStore(int retentionHours) : m_retention(std::chrono::hours(retentionHours)) {}

    // A new message id.
    QByteArray NextId();
    void Keep(const QByteArray& userId, const QByteArray& messageId);
    // The ids kept for a user (oldest first); they are handed over and forgotten.
    QList<QByteArray> TakeFor(const QByteArray& userId);

private:
    struct Kept {
        QByteArray Id;
        std::chrono::system_clock::time_point At;
    };
    std::chrono::hours m_retention;
    std::map<QByteArray, QList<Kept>> m_kept; // by lower-case user id
    qint64 m_counter = 0;
};
