// The passwords of a node's accounts as it keeps them: a salted scrypt hash
// ("scrypt$LN$R$P$SALT$HASH", what `freightdesk-server hash-password` prints)
// or, as before, the plain text, which still works and is warned of. Hashes
// are slow on purpose, so the node checks one once per account and password
// and remembers that it held, keyed with a secret of the process's own.
#pragma once

#include <QByteArray>
#include <map>

// Whether a kept password is a hash of this form.
bool IsPasswordHash(const QByteArray& kept);
// A new hash of password, with a salt of its own; raises std::runtime_error when none can be made.
QByteArray HashPassword(const QByteArray& password);
// Whether offered is the password kept (a hash, or the plain text), in time that does not depend on
// where they differ. A hash takes tens of milliseconds: not on the network loop.
bool VerifyPassword(const QByteArray& kept, const QByteArray& offered);

// The passwords that held lately, per account: offered again, they need no hash. One thread's.
class TVerifiedPasswords {
public:
    TVerifiedPasswords();
    bool Holds(const QByteArray& account, const QByteArray& offered) const;
    void Remember(const QByteArray& account, const QByteArray& offered);

private:
    QByteArray Digest(const QByteArray& offered) const;

    QByteArray m_key;                           // random, for this process only
    std::map<QByteArray, QByteArray> m_digests; // by account: one per configured account at most
};
