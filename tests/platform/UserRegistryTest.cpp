// The per-user registry store: defaults, types, and a store that cannot be
// read or written.
#include "UserRegistry.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// GoogleTest builds a new fixture for each test, so each gets a new temporary directory and starts
// with no stored values.
class Registry : public testing::Test {
protected:
    void SetUp() override { SetRegistryFile(m_dir.filePath("registry.json")); }
    // Runs before m_dir is destroyed, so the path is replaced while its directory still exists.
    void TearDown() override { SetRegistryFile({}); }
    QTemporaryDir m_dir;
};

TEST_F(Registry, MissingKeysAndValuesAnswerTheDefault) {
    // The same read is made with both defaults: only an answer that follows the default shows that
    // nothing was found.
    EXPECT_TRUE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true));
    EXPECT_FALSE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", false));
    // Now the key exists but still has no "isinstall" in it, which must answer the default just
    // like a missing key.
    RegWriteString(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", "1001");
    EXPECT_FALSE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", false));
}

TEST_F(Registry, ValuesKeepTheirType) {
    RegWriteBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true);
    RegWriteString(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", "1");
    // Key and value names are matched without regard to case, and the default of false shows that
    // the true comes from the store.
    EXPECT_TRUE(RegReadBool(RegistryRoot::CurrentUser, "\\SOFTWARE\\HLX", "IsInstall", false));
    // A string value is not an integer, whatever it holds.
    EXPECT_TRUE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", true));
    EXPECT_FALSE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", false));
    EXPECT_EQ(RegReadString(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", "x"), QString("1"));
    // The other direction holds too: a stored boolean is not turned into text.
    EXPECT_EQ(RegReadString(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", "x"), QString("x"));
    RegWriteBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", false);
    // Read with the opposite default, so the false can only be the overwritten value.
    EXPECT_FALSE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true));
}

TEST_F(Registry, AStoreThatCannotBeWrittenRaisesAndOneThatCannotBeReadAnswersTheDefault) {
    // /proc is made by the kernel and takes no new directories, so this file can be neither
    // created nor read, even by root.
    SetRegistryFile("/proc/freightdesk/registry.json");
    EXPECT_THROW(RegWriteBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true), ERegistryException);
    EXPECT_TRUE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true));
}

} // namespace
