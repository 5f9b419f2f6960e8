// Where the client finds its files and keeps its state.
#include "ClientPaths.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A client with its error page beside it keeps everything there; one installed by the system reads
// its files from <prefix>/share/freightdesk and keeps its state in the user's XDG folders.
TEST(ClientPaths, BesideTheProgramOrInTheSystemsAndTheUsersFolders) {
    QTemporaryDir root;
    const QString bin = root.filePath("bin") + '/';
    QDir().mkpath(bin + "error");
    QDir().mkpath(root.filePath("share/freightdesk/error"));
    QFile(root.filePath("share/freightdesk/error/client_error.html")).open(QIODevice::WriteOnly);

    const TClientPaths installed = ClientPaths(bin);
    EXPECT_TRUE(installed.Installed);
    EXPECT_EQ(installed.Data, root.filePath("share/freightdesk") + '/');
    EXPECT_FALSE(installed.Cache.startsWith(root.path()));
    EXPECT_TRUE(installed.Cache.endsWith("/freightdesk"));
    ASSERT_EQ(installed.Settings.size(), 2);
    EXPECT_EQ(installed.Settings[0], bin + "confing.ini");
    EXPECT_TRUE(installed.Settings[1].endsWith("/freightdesk/confing.ini"));

    QFile(bin + "error/client_error.html").open(QIODevice::WriteOnly);
    const TClientPaths beside = ClientPaths(bin);
    EXPECT_FALSE(beside.Installed);
    EXPECT_EQ(beside.Data, bin);
    EXPECT_EQ(beside.Cache, bin + "cache");
    EXPECT_EQ(beside.Settings, QStringList{bin + "confing.ini"});
}

} // namespace
