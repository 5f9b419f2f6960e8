// Files and folders of this user where other users could meddle.
#include "OwnFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The private folder of a temporary area the test controls.
class PrivateFolder : public testing::Test {
protected:
    // m_temp is built with the fixture, before this runs, so it lies in the usual temporary
    // folder; from here on a QTemporaryDir that a test makes lies inside m_temp.
    void SetUp() override {
        m_oldTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    }
    void TearDown() override { qputenv("TMPDIR", m_oldTemp); }

    // The name ends in the effective user id, so for the superuser it is freightdesk-0 inside the
    // temporary area.
    QString Expected() const { return m_temp.path() + QString("/freightdesk-%1").arg(::geteuid()); }
    // Takes lstat, so a link answers for itself and not for its target. The mask drops the file
    // type and keeps the permission and special bits; a path that is not there answers 0, as info
    // starts zeroed.
    static mode_t Mode(const QString& path) {
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        return info.st_mode & 07777;
    }

    QTemporaryDir m_temp;
    QByteArray m_oldTemp;
};

TEST_F(PrivateFolder, IsMadeForThisUserAloneOrClosedToOthersAgain) {
    const struct {
        const char* what;
        mode_t before; // 0: no folder yet
    } cases[] = {{"no folder yet", 0}, {"this user's, closed", 0700}, {"this user's, open to all", 0777}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left its folder here, and each case must start from the state it names.
        QDir(Expected()).removeRecursively();
        if (c.before) {
            // mkpath makes the folder under the process's umask, so the chmod after it is what
            // gives exactly the mode of the case, such as 0777.
            ASSERT_TRUE(QDir().mkpath(Expected()));
            ::chmod(QFile::encodeName(Expected()).constData(), c.before);
        }
        QString error;
        // The answer ends in a slash, so a file name can be appended to it directly.
        EXPECT_EQ(PrivateTempDir(&error), Expected() + '/') << error.toStdString();
        EXPECT_EQ(Mode(Expected()), mode_t(0700));
    }
}

TEST_F(PrivateFolder, WhatSomeoneElseCouldHavePlantedIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes the superuser";
    // Made after SetUp, so it lies inside m_temp beside the expected folder, and starts with mode
    // 0700, which the check at the end relies on.
    QTemporaryDir elsewhere;
    const struct {
        const char* what;
        std::function<bool()> plant;
        const char* reason;
    } cases[] = {
        {"a link to another folder", [&] { return QFile::link(elsewhere.path(), Expected()); }, "no folder of its own"},
        {"a file", [&] { return QFile(Expected()).open(QIODevice::WriteOnly); }, "no folder of its own"},
        {"another user's folder",
         [&] {
             // The test runs as user 0 here, so any other id makes the folder a stranger's.
             return QDir().mkpath(Expected()) && ::chown(QFile::encodeName(Expected()).constData(), 65534, 65534) == 0;
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: remove takes away a link or a file itself but fails on a folder,
        // which the next line clears. Were the link still there, removeRecursively would go
        // through it and empty the folder it points to.
        QFile::remove(Expected());
        QDir(Expected()).removeRecursively();
        ASSERT_TRUE(c.plant());
        QString error;
        // A refusal is an empty path with the reason in error, so a caller has to test the path
        // before building file names on it.
        EXPECT_EQ(PrivateTempDir(&error), QString());
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
    }
    // The link's target was not opened to anyone, nor changed.
    EXPECT_EQ(Mode(elsewhere.path()), mode_t(0700));
}

TEST(OwnFiles, ANewFileIsNeverOneThatIsThereNorWrittenThroughALink) {
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim");
    // The temporary QFile closes at the end of the statement and leaves an empty file, so a size
    // above 0 later would mean that one of the refused writes got through.
    QFile(victim).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(victim, dir.filePath("link")));
    QString error;
    EXPECT_FALSE(WriteNewFile(victim, "x", 0600, &error));
    // The link's own name counts as taken, so the write fails there instead of landing in victim.
    EXPECT_FALSE(WriteNewFile(dir.filePath("link"), "x", 0600, &error));
    EXPECT_EQ(QFile(victim).size(), 0);
    EXPECT_TRUE(WriteNewFile(dir.filePath("new"), "content", 0640, &error)) << error.toStdString();
    QFile written(dir.filePath("new"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "content");
}

TEST(OwnFiles, ACopyReadsARegularFileOnlyAndGoesIntoANewOne) {
    QTemporaryDir dir;
    const QString source = dir.filePath("source");
    QString error;
    // 3 << 20 is 3145728 bytes; the comparison of the whole content below would show a copy that
    // stopped after its first block.
    ASSERT_TRUE(WriteNewFile(source, QByteArray(3 << 20, 'p'), 0600, &error)); // more than one read
    ASSERT_TRUE(QFile::link(source, dir.filePath("link")));
    ASSERT_TRUE(WriteNewFile(dir.filePath("taken"), "kept", 0600, &error));
    const struct {
        const char* what;
        QString from, to;
        bool copied;
    } cases[] = {
        {"a regular file into a new one", source, dir.filePath("copy"), true},
        {"again, as another mode asks", source, dir.filePath("private copy"), true},
        {"a link at the source's name", dir.filePath("link"), dir.filePath("copy2"), false},
        {"a folder", dir.path(), dir.filePath("copy3"), false},
        {"onto a file that is there", source, dir.filePath("taken"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The string is shared by all cases, and a text left by an earlier refusal would fail the
        // emptiness check of a later success.
        error.clear();
        // The source has mode 0600, so the 0700 of the first copy shows that the mode comes from
        // the argument and is not taken over from the source.
        const int mode = c.to.endsWith("private copy") ? 0600 : 0700;
        EXPECT_EQ(CopyIntoNewFile(c.from, c.to, mode, &error), c.copied) << error.toStdString();
        // Error text and result go together: a copy that succeeds leaves error empty, a refused
        // one fills it.
        EXPECT_EQ(error.isEmpty(), c.copied);
    }
    QFile copy(dir.filePath("copy"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray(3 << 20, 'p'));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(copy.fileName()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0700));
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("private copy")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0600));
    EXPECT_FALSE(QFile::exists(dir.filePath("copy2"))) << "nothing left behind";
    QFile taken(dir.filePath("taken"));
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    // The refused copy must not have emptied the file on opening it, either.
    EXPECT_EQ(taken.readAll(), "kept");
}

TEST(OwnFiles, OnlyWhatIsThisUsersMayBeReplaced) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes the superuser";
    QTemporaryDir dir;
    const QString own = dir.filePath("own");
    const QString others = dir.filePath("others");
    QFile(own).open(QIODevice::WriteOnly);
    QFile(others).open(QIODevice::WriteOnly);
    // The file changes hands while its folder stays this user's, so the refusal further down can
    // come from the file's owner alone.
    ASSERT_EQ(::chown(QFile::encodeName(others).constData(), 65534, 65534), 0);
    QString reason;
    // The starting point: file and folder are both this user's and the folder is closed to others,
    // so each refusal below follows from the one thing changed before it.
    EXPECT_TRUE(UserMayReplace(own, &reason)) << reason.toStdString();
    // A folder others may write to: they could swap the new program on its way in.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    EXPECT_FALSE(UserMayReplace(own, &reason));
    EXPECT_TRUE(reason.contains("others may change the folder")) << reason.toStdString();
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    // The folder is back at 0700 here, or its open mode could be the reason given instead of the
    // owner.
    EXPECT_FALSE(UserMayReplace(others, &reason));
    EXPECT_TRUE(reason.contains("system's installation")) << reason.toStdString();
    // A folder of another user holds nothing this user may replace, whoever owns the file.
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), 65534, 65534), 0);
    // The file still belongs to this user, so it is the folder's owner that decides; the next line
    // asks the same for a name with no file behind it.
    EXPECT_FALSE(UserMayReplace(own, &reason));
    EXPECT_FALSE(UserMayReplace(dir.filePath("missing"), &reason));
    // Hands the folder back before dir's destructor removes it.
    EXPECT_EQ(::chown(QFile::encodeName(dir.path()).constData(), ::geteuid(), ::getegid()), 0);
}

} // namespace
