// The download's local file: made anew over whatever regular file is in the
// way, never written through a link nor waiting on a pipe, and written at
// offsets in any order.
#include "BlockFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The text for a failed open differs from every content expected here, so an unreadable file shows
// up as a mismatch and not as an empty one.
QByteArray Content(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

} // namespace

// Each case puts something at a fresh name, tries Open on it as it stands, then Create, and checks
// that the victim file kept its content. Open has to come first, because a successful Create
// replaces what was there.
TEST(BlockFile, WhatIsAtTheNameDecidesWhetherTheFileIsMadeOrOpened) {
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim");
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    std::vector<int> readers; // of the pipe: with one, opening it for writing would not fail by itself
    const struct {
        const char* what;
        std::function<bool(const QString& path)> place; // puts something at path
        bool created, opened;
    } cases[] = {
        {"nothing", [](const QString&) { return true; }, true, false},
        {"a file of old content",
         [](const QString& path) {
             QFile file(path);
             // At 32 bytes the old content is longer than the 10 that Create is given, so a file
             // merely overwritten from its start would show a leftover tail.
             return file.open(QIODevice::WriteOnly) && file.write("old content, longer than the new") > 10;
         },
         true, true},
        {"a link to another file", [&](const QString& path) { return QFile::link(victim, path); }, true, false},
        {"a hard link to another file",
         [&](const QString& path) {
             // Both names share one file, so truncating or writing it in place would change the
             // victim too; it stays whole only if Create puts a new file at the name.
             return ::link(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()) == 0;
         },
         true, true},
        {"a pipe with a reader",
         [&](const QString& path) {
             const QByteArray name = QFile::encodeName(path);
             // O_NONBLOCK lets the read end open at once although there is no writer yet. The
             // descriptor stays open until the loop is over.
             readers.push_back(::mkfifo(name.constData(), 0600) == 0 ? ::open(name.constData(), O_RDONLY | O_NONBLOCK)
                                                                     : -1);
             return readers.back() >= 0;
         },
         true, false},
        {"a folder", [](const QString& path) { return QDir().mkdir(path); }, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath("download" + QString::number(++n));
        ASSERT_TRUE(c.place(path));
        TBlockFile opened;
        EXPECT_EQ(opened.Open(path), c.opened) << "opened as it is";
        EXPECT_EQ(TBlockFile::Create(path, 10), c.created);
        if (c.created) {
            EXPECT_EQ(Content(path), QByteArray(10, '\0')) << "made anew at its size";
            // Create only makes the file; writing needs an Open of its own, which must now succeed
            // whatever stood there before.
            EXPECT_TRUE(opened.Open(path));
        }
        EXPECT_EQ(Content(victim), "precious") << "nothing written through a link";
    }
    for (const int reader : readers)
        ::close(reader);
}

// Three blocks of four bytes fill the 12 exactly and are written last, first, middle. Each has its
// own letter, so a block at a wrong offset would change the final text.
TEST(BlockFile, BlocksLandAtTheirOffsetsInAnyOrder) {
    QTemporaryDir dir;
    const QString path = dir.filePath("download");
    ASSERT_TRUE(TBlockFile::Create(path, 12));
    TBlockFile file;
    ASSERT_TRUE(file.Open(path));
    EXPECT_TRUE(file.WriteAt("cccc", 8));
    EXPECT_TRUE(file.WriteAt("aaaa", 0));
    EXPECT_TRUE(file.WriteAt("bbbb", 4));
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.WriteAt("x", 0)) << "closed";
    EXPECT_EQ(Content(path), "aaaabbbbcccc");
}

TEST(BlockFile, FreeSpaceIsToldForAFolderThatIsThereOnly) {
    QTemporaryDir dir;
    EXPECT_GT(TBlockFile::FreeBytesBeside(dir.filePath("download")), 0);
    // The file itself need not exist, as the line above shows; a missing folder gives -1, which
    // can't be mistaken for a full disk's 0.
    EXPECT_EQ(TBlockFile::FreeBytesBeside(dir.filePath("missing/download")), -1);
}
