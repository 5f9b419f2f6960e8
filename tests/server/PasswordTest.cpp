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
    // The hash itself is among the wrong passwords: a kept hash must not also be compared as plain
    // text, or the stored line would be enough to log in.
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
        {"more memory than a check may hold", "scrypt$17$16$1$" + salt + "$" + digest},
        {"more parallel lanes than a check may run", "scrypt$15$8$3$" + salt + "$" + digest},
        {"a field missing", "scrypt$15$8$" + salt + "$" + digest},
        {"no salt", "scrypt$15$8$1$$" + digest},
        {"another scheme", "bcrypt$15$8$1$" + salt + "$" + digest},
    };
    for (const auto& c : notHashes)
        EXPECT_FALSE(IsPasswordHash(c.kept)) << c.what;
    // The same salt and digest are accepted here, so the scrypt cases above fail by their changed
    // field alone. Reading the fields as log2 N, r and p, scrypt takes 128 * N * r bytes: 128 MiB
    // for 17 and 8, but 256 MiB for 17 and 16.
    EXPECT_TRUE(IsPasswordHash("scrypt$17$8$2$" + salt + "$" + digest)) << "the most a check may spend";
}

TEST(PasswordHash, APasswordThatHeldIsKnownAgainUntilAnotherHolds) {
    TVerifiedPasswords verified;
    EXPECT_FALSE(verified.Holds("admin", "secret"));
    verified.Remember("Admin", "secret");
    EXPECT_TRUE(verified.Holds("admin", "secret"));
    EXPECT_FALSE(verified.Holds("admin", "other"));
    EXPECT_FALSE(verified.Holds("bob", "secret"));
    // The new password replaces the one remembered for the account; if both were kept, the old one
    // would still be known after a change.
    verified.Remember("admin", "other");
    EXPECT_FALSE(verified.Holds("admin", "secret"));
}

TEST(PeerText, WhatCouldForgeOrHideALineIsEscapedAndLongTextCut) {
    const struct {
        const char* what;
        QByteArray text, logged;
    } cases[] = {
        {"plain", "admin", "admin"},
        {"C0 controls and the escape character itself", "ad\nmin\r\x1b[31m\\", "ad\\x0amin\\x0d\\x1b[31m\\x5c"},
        {"other scripts stay readable", "J\xc3\xbcrgen \xe5\x8c\x97\xe4\xba\xac",
         "J\xc3\xbcrgen \xe5\x8c\x97\xe4\xba\xac"},
        {"a C1 control",
         "a\xc2\x9b"
         "31mb",
         "a\\u{009b}31mb"},
        {"a right-to-left override", "user\xe2\x80\xaetxt.exe", "user\\u{202e}txt.exe"},
        {"a line separator",
         "a\xe2\x80\xa8"
         "b",
         "a\\u{2028}b"},
        {"bytes that are no UTF-8", "a\xff\xc3(", "a\\xff\\xc3("},
        {"an overlong newline", "a\xc0\x8a", "a\\xc0\\x8a"},
        {"an encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"a character cut by the length", QByteArray(63, 'u') + "\xc3\xbc", QByteArray(63, 'u') + "\\xc3..."},
        {"long text", QByteArray(70, 'u'), QByteArray(64, 'u') + "..."},
    };
    // The default limit of 64 counts the peer's bytes before escaping: 63 letters and a two-byte
    // character make 65, so the cut leaves \xc3 alone, which is then escaped as a stray byte.
    for (const auto& c : cases)
        EXPECT_EQ(PeerText(c.text), c.logged) << c.what;
    EXPECT_EQ(PeerText(QByteArray(70, 'u'), 512), QByteArray(70, 'u'));
}

} // namespace
