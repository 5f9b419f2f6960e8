// The publisher's signature over a module: made with the private key, checked with the public one,
// and bound to the module's name, version and digest.
#include "ModuleSignature.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ModuleSignature, TheDigestIsTheFilesSha256) {
    QTemporaryDir folder;
    QFile file(folder.filePath("abc"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("abc");
    file.close();
    EXPECT_EQ(ModuleFileDigest(file.fileName()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ModuleFileDigest(folder.filePath("missing")), "");
}

TEST(ModuleSignature, OnlyTheSignedNameVersionAndDigestUnderThePublishersKeyVerify) {
    const TModuleKeyPair publisher = NewModuleKeyPair();
    const TModuleKeyPair other = NewModuleKeyPair();
    ASSERT_EQ(publisher.PrivateKey.size(), 32);
    ASSERT_EQ(publisher.PublicKey.size(), 32);
    EXPECT_NE(publisher.PublicKey, other.PublicKey);
    const QByteArray digest(64, 'a');
    const QByteArray signature = SignModule(publisher.PrivateKey, "upgradefiles\\freightdesk", "1.3", digest);
    EXPECT_EQ(signature.size(), 128);
    EXPECT_TRUE(VerifyModule(publisher.PublicKey, "upgradefiles\\freightdesk", "1.3", digest, signature));
    EXPECT_TRUE(VerifyModule(publisher.PublicKey, "upgradefiles\\freightdesk", "1.3", digest.toUpper(), signature));
    const struct {
        const char* what;
        QByteArray key, name, version, digest, signature;
    } refused[] = {
        {"another publisher", other.PublicKey, "upgradefiles\\freightdesk", "1.3", digest, signature},
        {"another name", publisher.PublicKey, "upgradefiles\\other", "1.3", digest, signature},
        {"another version", publisher.PublicKey, "upgradefiles\\freightdesk", "1.4", digest, signature},
        {"another digest", publisher.PublicKey, "upgradefiles\\freightdesk", "1.3", QByteArray(64, 'b'), signature},
        {"a short digest", publisher.PublicKey, "upgradefiles\\freightdesk", "1.3", digest.left(63), signature},
        {"a cut signature", publisher.PublicKey, "upgradefiles\\freightdesk", "1.3", digest, signature.left(126)},
        {"no signature", publisher.PublicKey, "upgradefiles\\freightdesk", "1.3", digest, ""},
        {"not hex", publisher.PublicKey, "upgradefiles\\freightdesk", "1.3", digest, QByteArray(128, 'z')},
        {"no key", "", "upgradefiles\\freightdesk", "1.3", digest, signature},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(VerifyModule(c.key, c.name, c.version, c.digest, c.signature)) << c.what;
    // Values cannot be shifted into one another: one holding a line break is neither signed nor verified.
    const QByteArray shifted = SignModule(publisher.PrivateKey, "a", "b", digest);
    EXPECT_FALSE(VerifyModule(publisher.PublicKey, "a\nb", "", digest, shifted));
    EXPECT_THROW(SignModule(publisher.PrivateKey, "a\nb", "1", digest), std::runtime_error);
    EXPECT_THROW(SignModule("short", "a", "1", digest), std::runtime_error);
}

} // namespace
