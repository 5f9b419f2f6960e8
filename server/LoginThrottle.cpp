/*
 * Counts failed logins per account and per address in two separate tables and turns each count
 * into a wait. Failed adds to the counts, Succeeded erases both entries, and DelayFor and Reserve
 * return the longer of the two waits. Reserve also moves the address's NextTurn, while DelayFor
 * changes nothing.
 */
#include "LoginThrottle.h"

#include <algorithm>

std::chrono::milliseconds TLoginThrottle::Delay(const TTable& table, const QByteArray& key,
                                                TClock::time_point now) const {
    const auto entry = table.find(key);
    if (entry == table.end() || now - entry->second.Last > kMemory)
        return {};
    // With 3 free failures a count of 2 gives no wait, 3 gives 250 ms and 5 gives 250 << 2, which
    // is 1000 ms, each cut to m_longestDelay.
    const int beyond = entry->second.Count - m_freeFailures;
    if (beyond < 0 || entry->second.Count == 0)
        return {};
    // 250 ms once the free failures are used up, doubling with each further one.
    const std::chrono::milliseconds delay(250LL << std::min(beyond, 20));
    return std::min(delay, m_longestDelay);
}

std::chrono::milliseconds TLoginThrottle::DelayFor(const QByteArray& account, const QByteArray& address,
                                                   TClock::time_point now) {
    return std::max(Delay(m_accounts, account.toLower(), now), Delay(m_addresses, address, now));
}

std::chrono::milliseconds TLoginThrottle::Reserve(const QByteArray& account, const QByteArray& address,
                                                  TClock::time_point now) {
    const std::chrono::milliseconds accountDelay = Delay(m_accounts, account.toLower(), now);
    std::chrono::milliseconds addressDelay = Delay(m_addresses, address, now);
    if (addressDelay.count() > 0) {
        TFailures& failures = m_addresses[address];
        // Three logins at once with a delay of 1000 ms get turns 1000, 2000 and 3000 ms from now;
        // max drops a turn already past.
        failures.NextTurn = std::max(now, failures.NextTurn) + addressDelay;
        addressDelay = std::chrono::duration_cast<std::chrono::milliseconds>(failures.NextTurn - now);
    }
    return std::max(accountDelay, addressDelay);
}

void TLoginThrottle::Count(TTable& table, const QByteArray& key, TClock::time_point now) {
    // A key already tracked needs no room, so the scan for the oldest entry runs only for a new
    // key in a full table.
    if (table.size() >= kMaxTracked && !table.contains(key)) {
        const auto oldest = std::min_element(
            table.begin(), table.end(), [](const auto& a, const auto& b) { return a.second.Last < b.second.Last; });
        table.erase(oldest);
    }
    TFailures& failures = table[key];
    if (now - failures.Last > kMemory)
        failures.Count = 0;
    ++failures.Count;
    failures.Last = now;
}

void TLoginThrottle::Failed(const QByteArray& account, const QByteArray& address, TClock::time_point now) {
    if (!account.isEmpty())
        Count(m_accounts, account.toLower(), now);
    Count(m_addresses, address, now);
}

void TLoginThrottle::Succeeded(const QByteArray& account, const QByteArray& address) {
    m_accounts.erase(account.toLower());
    m_addresses.erase(address);
}
