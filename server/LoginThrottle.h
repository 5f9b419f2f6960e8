// Slows down the guessing of passwords: once the free failed logins of one
// account, or from one address, are used up, the next answer waits, twice as long with
// each further failure up to a ceiling. Nothing is ever locked out, so an
// attacker cannot keep a real user from logging in, only make it slower.
#pragma once

#include <QByteArray>
#include <chrono>
#include <map>

class TLoginThrottle {
public:
    using TClock = std::chrono::steady_clock;

    TLoginThrottle(int freeFailures, std::chrono::milliseconds longestDelay)
        : m_freeFailures(freeFailures), m_longestDelay(longestDelay) {}

    // How long the answer to a login of this account from this address waits.
    std::chrono::milliseconds DelayFor(const QByteArray& account, const QByteArray& address, TClock::time_point now);
    // The same for a login about to wait, which takes the address's next turn: logins sent from one
    // address at once wait one after the other, not side by side. An account's delay is not queued,
    // so that nobody can push a real user's login back without end.
    std::chrono::milliseconds Reserve(const QByteArray& account, const QByteArray& address, TClock::time_point now);
    // An empty account (one that does not exist) is counted only for the address.
    void Failed(const QByteArray& account, const QByteArray& address, TClock::time_point now);
    void Succeeded(const QByteArray& account, const QByteArray& address);

    // Most accounts and addresses tracked at once; the oldest failures are forgotten first.
    static constexpr size_t kMaxTracked = 65536;
    // Failures older than this no longer count.
    static constexpr std::chrono::minutes kMemory{15};

private:
    struct TFailures {
        int Count = 0;
        TClock::time_point Last;
        TClock::time_point NextTurn; // addresses: when the next delayed login of theirs may be answered
    };
    using TTable = std::map<QByteArray, TFailures>;

    std::chrono::milliseconds Delay(const TTable& table, const QByteArray& key, TClock::time_point now) const;
    static void Count(TTable& table, const QByteArray& key, TClock::time_point now);

    int m_freeFailures;
    std::chrono::milliseconds m_longestDelay;
    TTable m_accounts; // by lower-case account
    TTable m_addresses;
};
