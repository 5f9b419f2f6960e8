// Names a peer gives, opened beneath one folder: by openat2, and by the walk
// that stands in where a sandbox filters openat2, which follows no link at all.
#include "OpenBeneath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(OpenBeneath, OpensWhatLiesBeneathAndNothingElseEitherWay) {
    QTemporaryDir root;
    QDir(root.path()).mkpath("offered/sub");
    for (const char* name : {"offered/list.ini", "offered/sub/module", "secret.ini"}) {
        QFile file(root.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name);
    }
    ASSERT_TRUE(QFile::link(root.filePath("secret.ini"), root.filePath("offered/out")));
    ASSERT_TRUE(QFile::link("list.ini", root.filePath("offered/inside")));
    const int folder = ::open(QFile::encodeName(root.filePath("offered")).constData(), O_PATH | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    const struct {
        const char* name;
        bool byOpenat2, byWalk;
    } cases[] = {
        {"list.ini", true, true},
        {"sub/module", true, true},
        {"../secret.ini", false, false},
        {"sub/../list.ini", true, false}, // the walk takes no ".." at all
        {"/etc/hostname", false, false},
        {"out", false, false},
        {"inside", true, false}, // a link that stays beneath: the walk follows none
        {"", false, false},
        {"sub//module", true, false},
        {"missing", false, false},
    };
    for (const auto& c : cases) {
        for (const bool withOpenat2 : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withOpenat2 ? " by openat2" : " by the walk"));
            const int fd = OpenBeneath(folder, c.name, withOpenat2);
            EXPECT_EQ(fd >= 0, withOpenat2 ? c.byOpenat2 : c.byWalk);
            if (fd >= 0)
                ::close(fd);
        }
    }
    ::close(folder);
}

} // namespace
