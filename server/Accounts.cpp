/*
 * Judges passwords in two stages. Judge answers at once where it can; on Slow the caller compares
 * the password with what CheckedAgainst returns and passes the outcome to Settle. Settle remembers
 * a right password under the account's configured spelling, where Judge looks it up. The accounts
 * are held by reference, so the map must outlive this object.
 */
#include "Accounts.h"

#include <QRandomGenerator>
#include <algorithm>

namespace {

// The size must be a multiple of four, since whole quint32 words are filled: 32 bytes are 8 words.
QByteArray RandomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
    return bytes;
}

} // namespace

TAccounts::TAccounts(const std::map<QByteArray, TServerUser>& users) : m_users(users) {
    const bool someHashed = std::any_of(users.begin(), users.end(),
                                        [](const auto& entry) { return IsPasswordHash(entry.second.Password); });
    if (someHashed)
        m_unknownAccountHash = HashPassword(RandomBytes(32));
}

const std::pair<const QByteArray, TServerUser>* TAccounts::Entry(const QByteArray& user) const {
    // The map orders its keys by exact bytes, so a lookup that ignores case has to scan; of names
    // differing only in case, the first in map order wins.
    const auto found = std::find_if(m_users.begin(), m_users.end(), [&](const auto& entry) {
        return entry.first.compare(user, Qt::CaseInsensitive) == 0;
    });
    return found == m_users.end() ? nullptr : &*found;
}

const TServerUser* TAccounts::Find(const QByteArray& user) const {
    const auto* entry = Entry(user);
    return entry ? &entry->second : nullptr;
}

QByteArray TAccounts::Known(const QByteArray& user) const {
    const auto* entry = Entry(user);
    return entry ? entry->first : QByteArray();
}

QByteArray TAccounts::CheckedAgainst(const QByteArray& user) const {
    const TServerUser* account = Find(user);
    return account ? account->Password : m_unknownAccountHash;
}

TAccounts::TVerdict TAccounts::Judge(const QByteArray& user, const QByteArray& password) const {
    const QByteArray kept = CheckedAgainst(user);
    // Also refuses an account whose configured password is empty, whatever is offered.
    if (kept.isEmpty())
        return TVerdict::Wrong;
    if (!IsPasswordHash(kept))
        return VerifyPassword(kept, password) ? TVerdict::Right : TVerdict::Wrong;
    const QByteArray account = Known(user);
    return !account.isEmpty() && m_verified.Holds(account, password) ? TVerdict::Right : TVerdict::Slow;
}

bool TAccounts::Settle(const QByteArray& user, const QByteArray& password, bool held) {
    const QByteArray account = Known(user);
    // A match against m_unknownAccountHash must not count, so the name has to be an account as
    // well.
    const bool right = held && !account.isEmpty();
    if (right)
        m_verified.Remember(account, password);
    return right;
}
