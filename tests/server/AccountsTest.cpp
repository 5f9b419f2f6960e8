/*
 * Checks how a table of accounts judges a name and password. Plain configured passwords are judged
 * Right or Wrong at once. Where a hash is configured, Judge answers Slow: the caller then runs
 * VerifyPassword against what CheckedAgainst gives and hands the outcome to Settle, which
 * remembers a password that held, so that the next Judge can skip the hash.
 */
#include "Accounts.h"

#include <gtest/gtest.h>

namespace {

using TVerdict = TAccounts::TVerdict;

TEST(Accounts, PlainPasswordsAreJudgedAtOnceAndNamesIgnoreCase) {
    const std::map<QByteArray, TServerUser> users{{"Admin", {"secret", false}}, {"solo", {"solo-pass", true}}};
    TAccounts accounts(users);
    const struct {
        const char* user;
        const char* password;
        TVerdict verdict;
    } cases[] = {
        {"Admin", "secret", TVerdict::Right},  {"ADMIN", "secret", TVerdict::Right},
        {"admin", "Secret", TVerdict::Wrong},  {"admin", "", TVerdict::Wrong},
        {"nobody", "secret", TVerdict::Wrong}, {"solo", "solo-pass", TVerdict::Right},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accounts.Judge(c.user, c.password), c.verdict) << c.user << " / " << c.password;
    EXPECT_EQ(accounts.Known("ADMIN"), "Admin") << "the configured spelling";
    EXPECT_TRUE(accounts.Known("nobody").isEmpty());
    ASSERT_NE(accounts.Find("SOLO"), nullptr);
    EXPECT_TRUE(accounts.Find("SOLO")->Exclusive);
}

TEST(Accounts, AHashTakesASlowCheckUntilThePasswordHeldAndAStrangerLooksTheSame) {
    // One hashed account is enough to make Judge answer Slow for an unknown name, which the plain
    // table above answers with Wrong.
    const std::map<QByteArray, TServerUser> users{{"admin", {HashPassword("secret"), false}}};
    TAccounts accounts(users);
    EXPECT_EQ(accounts.Judge("admin", "secret"), TVerdict::Slow);
    EXPECT_EQ(accounts.Judge("nobody", "secret"), TVerdict::Slow) << "a stranger must cost as much as an account";
    // An unknown name also gets a well-formed hash, so the caller can run the same check for it,
    // and that check fails.
    EXPECT_TRUE(IsPasswordHash(accounts.CheckedAgainst("nobody")));
    EXPECT_FALSE(VerifyPassword(accounts.CheckedAgainst("nobody"), "secret"));

    EXPECT_FALSE(accounts.Settle("nobody", "secret", true)) << "no account, whatever the check said";
    EXPECT_FALSE(accounts.Settle("admin", "guess", false));
    EXPECT_EQ(accounts.Judge("admin", "guess"), TVerdict::Slow) << "a wrong guess is not remembered";
    EXPECT_TRUE(accounts.Settle("admin", "secret", VerifyPassword(accounts.CheckedAgainst("admin"), "secret")));
    EXPECT_EQ(accounts.Judge("ADMIN", "secret"), TVerdict::Right) << "held lately: no hash again";
    // Only the remembered password skips the hash; a different one goes through the slow check
    // again.
    EXPECT_EQ(accounts.Judge("admin", "other"), TVerdict::Slow);
}

} // namespace
