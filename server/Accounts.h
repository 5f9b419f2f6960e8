// The node's accounts and the verdict on a password offered for one. Plain passwords are judged at
// once; a kept hash takes a worker, unless the same password held lately. A name that is no account is
// judged against a hash nobody knows the password of, so that the answer takes as long as for a real
// account and tells no one which accounts exist. The node's thread's.
#pragma once

#include "PasswordHash.h"
#include "ServerConfig.h"

#include <QByteArray>
#include <map>

class TAccounts {
public:
    enum class TVerdict { Right, Wrong, Slow };

    explicit TAccounts(const std::map<QByteArray, TServerUser>& users);

    // The configured spelling of the account a user name stands for (case does not matter); empty
    // when there is none.
    QByteArray Known(const QByteArray& user) const;
    // The account itself; null when there is none.
    const TServerUser* Find(const QByteArray& user) const;
    TVerdict Judge(const QByteArray& user, const QByteArray& password) const;
    // What a slow check compares the offered password with; empty: no account, nothing to compare.
    QByteArray CheckedAgainst(const QByteArray& user) const;
    // The outcome of a slow check that found the password held (or not); a right one is remembered.
    bool Settle(const QByteArray& user, const QByteArray& password, bool held);

private:
    const std::pair<const QByteArray, TServerUser>* Entry(const QByteArray& user) const;

    const std::map<QByteArray, TServerUser>& m_users;
    QByteArray m_unknownAccountHash; // set when some account is hashed
    TVerifiedPasswords m_verified;
};
