/*
 * Checks a registry kept in a file and the hand-over between two starts of one program. The
 * registry tests point the store at a fresh file through SetRegistryFile, then write values and
 * read them back with a default chosen to differ from the stored value, so that a fallback shows.
 * The instance tests compare the payload byte by byte, then run real probe processes under one
 * name and follow what the first of them prints as later ones start.
 */
#include "SingleInstance.h"
#include "UserRegistry.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

class Registry : public testing::Test {
protected:
    void SetUp() override { SetRegistryFile(m_dir.filePath("registry.json")); }
    // The store's path outlives the fixture, so it is reset before m_dir removes the folder it
    // points into.
    void TearDown() override { SetRegistryFile({}); }
    QTemporaryDir m_dir;
};

TEST_F(Registry, MissingKeysAndValuesAnswerTheDefault) {
    EXPECT_TRUE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true));
    EXPECT_FALSE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", false));
    RegWriteString(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", "1001");
    // The key exists by now and just the value is missing, which must answer the default as well.
    EXPECT_FALSE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", false));
}

TEST_F(Registry, ValuesKeepTheirType) {
    RegWriteBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true);
    RegWriteString(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", "1");
    // Key and value name are written in another case than when stored, and the default is false,
    // so true can only come from a lookup that ignores case.
    EXPECT_TRUE(RegReadBool(RegistryRoot::CurrentUser, "\\SOFTWARE\\HLX", "IsInstall", false));
    // A string value is not an integer, whatever it holds.
    EXPECT_TRUE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", true));
    EXPECT_FALSE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", false));
    EXPECT_EQ(RegReadString(RegistryRoot::CurrentUser, "\\Software\\hlx", "id", "x"), QString("1"));
    EXPECT_EQ(RegReadString(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", "x"), QString("x"));
    RegWriteBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", false);
    EXPECT_FALSE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true));
}

TEST_F(Registry, AStoreThatCannotBeWrittenRaisesAndOneThatCannotBeReadAnswersTheDefault) {
    // Nobody can create folders under /proc, not even the superuser, so the write fails whoever
    // runs the test.
    SetRegistryFile("/proc/freightdesk/registry.json");
    EXPECT_THROW(RegWriteBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true), ERegistryException);
    EXPECT_TRUE(RegReadBool(RegistryRoot::CurrentUser, "\\Software\\hlx", "isinstall", true));
}

} // namespace

namespace {

TEST(SingleInstance, ShowPayloadIsTenBytesAndMatchedExactly) {
    const QByteArray show = SingleInstance::ShowPayload();
    // Four UTF-16 units and a closing NUL, low byte first: (4 + 1) * 2 = 10 bytes.
    EXPECT_EQ(show, QByteArray("s\0h\0o\0w\0\0\0", 10));
    EXPECT_TRUE(SingleInstance::IsShowPayload(show));
    EXPECT_TRUE(SingleInstance::IsShowPayload(show + QByteArray("junk after the NUL")));
    for (const char16_t* other : {u"Show", u"show ", u"sho", u""}) {
        const QString text = QString::fromUtf16(other);
        // The size counts the closing NUL too, so "sho" gives 8 bytes and the empty text 2.
        const QByteArray payload(reinterpret_cast<const char*>(text.utf16()), (text.size() + 1) * 2);
        EXPECT_FALSE(SingleInstance::IsShowPayload(payload)) << text.toStdString();
    }
}

struct Probe {
    explicit Probe(const QString& name, const QStringList& extra = {}) {
        process.start(FD_PROBE_PATH, QStringList{name} + extra);
    }
    // Waits up to 10 s at a time for a whole line. Silence or an ended process gives an empty
    // answer, which matches none of the expected words.
    QByteArray Line() {
        while (!process.canReadLine())
            if (!process.waitForReadyRead(10000))
                return {};
        return process.readLine().trimmed();
    }
    QProcess process;
};

TEST(SingleInstance, ASecondStartHandsOverAndEndsWithCodeZero) {
    // A fresh id in the name keeps this run apart from other instances and from parallel runs.
    const QString name = "Kelvora运价大全-" + QUuid::createUuid().toString();
    Probe first(name);
    // The probe prints this after it has begun to listen, so the second start finds a first one
    // ready to be handed to.
    ASSERT_EQ(first.Line(), QByteArray("first"));
    Probe second(name);
    ASSERT_TRUE(second.process.waitForFinished(10000));
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_EQ(first.Line(), QByteArray("show"));
    Probe other(name, {"Show"}); // another payload does nothing
    ASSERT_TRUE(other.process.waitForFinished(10000));
    EXPECT_EQ(first.Line(), QByteArray("ignored"));

    // A first instance that dies leaves its lock and socket behind: the next start is first again.
    first.process.kill();
    // kill does not wait; the next start must not meet a process that is still alive.
    first.process.waitForFinished();
    Probe next(name);
    EXPECT_EQ(next.Line(), QByteArray("first"));
    next.process.kill();
    next.process.waitForFinished();
}

} // namespace
