#include "MessageStore.h"

QByteArray TMessageStore::NextId() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return "M" + QByteArray::number(qint64(seconds)) + "-" + QByteArray::number(++m_counter);
}

void TMessageStore::Keep(const QByteArray& userId, const QByteArray& messageId) {
    m_kept[userId.toLower()].append({messageId, std::chrono::system_clock::now()});
}

QList<QByteArray> TMessageStore::TakeFor(const QByteArray& userId) {
    QList<QByteArray> ids;
    const auto oldest = std::chrono::system_clock::now() - m_retention;
    for (const Kept& kept : m_kept[userId.toLower()])
        if (kept.At >= oldest)
            ids.append(kept.Id);
    m_kept.erase(userId.toLower());
    return ids;
}
