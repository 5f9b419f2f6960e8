// Passwords as a node keeps them: scrypt hashes that verify only the password
// they were made from, plain texts compared in constant time, and the memory of
// passwords that held lately; and peers' text made fit for a log line.
#include "PasswordHash.h"
#include "PeerText.h"

#include <gtest/gtest.h>

namespace {

TEST(PasswordHash, AHashVerifiesItsPasswordAndNoOther) {
    const QByteArray hash = HashPassword("secret");
    EXPECT_TRUE(hash.startsWith("scrypt$15$8$1$")) << hash.constData();
    EXPECT_TRUE(IsPasswordHash(hash));
    EXPECT_NE(HashPassword("secret"), hash) << "each hash has a salt of its own";
    EXPECT_TRUE(VerifyPassword(hash, "secret"));
    for (const QByteArray& wrong : {QByteArray("Secret"), QByteArray("secret "), QByteArray(), hash})
        EXPECT_FALSE(VerifyPassword(hash, wrong)) << wrong.constData();
}

TEST(PasswordHash, PlainTextStillWorksAndWhatIsNoHashIsNoHash) {
    EXPECT_TRUE(VerifyPassword("secret", "secret"));
    EXPECT_FALSE(VerifyPassword("secret", "secre"));
    EXPECT_FALSE(VerifyPassword("", "x"));
    const QByteArray salt(32, 'a'), digest(64, 'b');
    const struct {
        const char* what;
        QByteArray kept;
    } notHashes[] = {
        {"a plain password", "secret"},
        {"a cost beyond what a node spends", "scrypt$25$8$1$" + salt + "$" + digest},
        {"a field missing", "scrypt$15$8$" + salt + "$" + digest},
        {"no salt", "scrypt$15$8$1$$" + digest},
        {"another scheme", "bcrypt$15$8$1$" + salt + "$" + digest},
    };
    for (const auto& c : notHashes)
        EXPECT_FALSE(IsPasswordHash(c.kept)) << c.what;
}

TEST(PasswordHash, APasswordThatHeldIsKnownAgainUntilAnotherHolds) {
    TVerifiedPasswords verified;
    EXPECT_FALSE(verified.Holds("admin", "secret"));
    verified.Remember("Admin", "secret");
    EXPECT_TRUE(verified.Holds("admin", "secret"));
    EXPECT_FALSE(verified.Holds("admin", "other"));
    EXPECT_FALSE(verified.Holds("bob", "secret"));
    verified.Remember("admin", "other");
    EXPECT_FALSE(verified.Holds("admin", "secret"));
}

TEST(PeerText, ControlCharactersAreEscapedAndLongTextCut) {
    EXPECT_EQ(PeerText("admin"), "admin");
    EXPECT_EQ(PeerText("ad\nmin\r\x1b[31m\\"), "ad\\x0amin\\x0d\\x1b[31m\\x5c");
    EXPECT_EQ(PeerText(QByteArray(70, 'u')), QByteArray(64, 'u') + "...");
    EXPECT_EQ(PeerText(QByteArray(70, 'u'), 512), QByteArray(70, 'u'));
}

} // namespace
