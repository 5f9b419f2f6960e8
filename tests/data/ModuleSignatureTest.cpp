// The publisher's signature over a module: made with the private key, checked with the public one,
// and bound to the module's name, version and digest.
#include "ModuleSignature.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The digest is written as 64 small hex digits, and "abc" is a published SHA-256 example. A file
// that cannot be found gives an empty text instead of an exception, so callers must check for it.
TEST(ModuleSignature, TheDigestIsTheFilesSha256) {
    QTemporaryDir folder;
    QFile file(folder.filePath("abc"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("abc");
    // The digest is taken from the file on disk, so the buffered bytes must be written out first.
    file.close();
    EXPECT_EQ(ModuleFileDigest(file.fileName()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ModuleFileDigest(folder.filePath("missing")), "");
}

TEST(ModuleSignature, OnlyTheSignedValuesUnderThePublishersKeyVerify) {
    const TModuleKeyPair publisher = NewModuleKeyPair();
    const TModuleKeyPair other = NewModuleKeyPair();
    ASSERT_EQ(publisher.PrivateKey.size(), 32);
    ASSERT_EQ(publisher.PublicKey.size(), 32);
    EXPECT_NE(publisher.PublicKey, other.PublicKey);
    // The digest only needs the right shape here, 64 hex digits; no file stands behind it.
    const TModuleIdentity module{"upgradefiles\\freightdesk", "exe", "1.3", QByteArray(64, 'a')};
    const QByteArray signature = SignModule(publisher.PrivateKey, module);
    // The signature is 64 bytes written as hex, hence 128 characters.
    EXPECT_EQ(signature.size(), 128);
    EXPECT_TRUE(VerifyModule(publisher.PublicKey, module, signature));
    // Works on a copy, so each refused row differs from the signed module in one field and the
    // signature is reused as it is.
    auto changed = [&](auto change) {
        TModuleIdentity copy = module;
        change(copy);
        return copy;
    };
    // Hex is matched as text: capitals spell the same bytes but are refused, in the digest and the
    // signature alike. The signature with a blank keeps its full 128 characters, so a length check
    // alone would let it through. A missing key or signature gives false, not an exception.
    const struct {
        const char* what;
        QByteArray key;
        TModuleIdentity module;
        QByteArray signature;
    } refused[] = {
        {"another publisher", other.PublicKey, module, signature},
        {"another name", publisher.PublicKey, changed([](auto& m) { m.Name = "upgradefiles\\other"; }), signature},
        {"another type", publisher.PublicKey, changed([](auto& m) { m.Type = "dll"; }), signature},
        {"another version", publisher.PublicKey, changed([](auto& m) { m.Version = "1.4"; }), signature},
        {"another digest", publisher.PublicKey, changed([](auto& m) { m.DigestHex = QByteArray(64, 'b'); }), signature},
        {"the digest in capitals", publisher.PublicKey, changed([](auto& m) { m.DigestHex = QByteArray(64, 'A'); }),
         signature},
        {"the signature in capitals", publisher.PublicKey, module, signature.toUpper()},
        {"a cut signature", publisher.PublicKey, module, signature.left(126)},
        {"a signature with a blank", publisher.PublicKey, module, signature.left(127) + " "},
        {"no signature", publisher.PublicKey, module, ""},
        {"no key", "", module, signature},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(VerifyModule(c.key, c.module, c.signature)) << c.what;
    // Values cannot be shifted into one another: one holding a line break is neither signed nor verified.
    const TModuleIdentity split{"a", "b", "c", QByteArray(64, 'a')};
    const QByteArray shifted = SignModule(publisher.PrivateKey, split);
    // Set out line by line, both identities begin a, b, c, so the signature of one must not pass
    // for the other.
    EXPECT_FALSE(VerifyModule(publisher.PublicKey, {"a\nb", "c", "", QByteArray(64, 'a')}, shifted));
    // Signing throws on values it cannot bind, whereas verifying the same values just returns
    // false.
    EXPECT_THROW(SignModule(publisher.PrivateKey, {"a\nb", "c", "1", QByteArray(64, 'a')}), std::runtime_error);
    // The private key must be 32 bytes long; five are refused before anything is signed.
    EXPECT_THROW(SignModule("short", module), std::runtime_error);
}

// A list's signature binds its sequence number to its modules, in order.
TEST(ModuleSignature, AListVerifiesOnlyWithItsSequenceAndModulesInOrder) {
    const TModuleKeyPair publisher = NewModuleKeyPair();
    const TModuleIdentity program{"upgradefiles\\freightdesk", "exe", "1.3", QByteArray(64, 'a')};
    const TModuleIdentity notes{"upgradefiles\\notes", "txt", "1.3", QByteArray(64, 'b')};
    // The sequence number needs 64 bits, as it lies far beyond the 32-bit range.
    const QByteArray signature = SignModuleList(publisher.PrivateKey, 1765000000000, {program, notes});
    EXPECT_TRUE(VerifyModuleList(publisher.PublicKey, 1765000000000, {program, notes}, signature));
    // The same signature is tried against one change at a time. Repeating a module that was
    // already signed counts as a change too, so the number of entries is bound as well as their
    // content.
    const struct {
        const char* what;
        QByteArray key;
        qint64 sequence;
        std::vector<TModuleIdentity> modules;
    } refused[] = {
        {"another sequence number", publisher.PublicKey, 1765000000001, {program, notes}},
        {"the modules in another order", publisher.PublicKey, 1765000000000, {notes, program}},
        {"a module left out", publisher.PublicKey, 1765000000000, {program}},
        {"a module added", publisher.PublicKey, 1765000000000, {program, notes, notes}},
        {"another publisher's key", NewModuleKeyPair().PublicKey, 1765000000000, {program, notes}},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(VerifyModuleList(c.key, c.sequence, c.modules, signature)) << c.what;
    // The line break rule holds for every module put into a list, so one bad name stops the whole
    // list from being signed.
    EXPECT_THROW(SignModuleList(publisher.PrivateKey, 1, {{"a\nb", "exe", "1", QByteArray(64, 'a')}}),
                 std::runtime_error);
}

} // namespace
