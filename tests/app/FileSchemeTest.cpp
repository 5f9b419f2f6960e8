// What the program's own scheme answers, and what it never serves.
#include "FileScheme.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(FileScheme, AnswersFilesAndFoldersUnderItsRootAndNothingElse) {
    QTemporaryDir root;
    QDir(root.path()).mkpath("error/sub");
    QFile page(root.filePath("error/client_error.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html>error</html>");
    page.close();
    // Both links sit under the root but lead out of it, one to a folder and one to a file, so the
    // scheme has to judge a path by where it ends once links are followed, not by its spelling.
    ASSERT_TRUE(QFile::link("/etc", root.filePath("etc-link")));
    ASSERT_TRUE(QFile::link("/etc/hostname", root.filePath("error/host-link")));
    const TFileScheme scheme(root.path(), {});

    const TFileScheme::Answer file = scheme.AnswerFor("/error/client_error.html");
    // The answer carries the path with links resolved. The temporary folder may itself lie behind
    // a link, so comparing with the plain path could fail.
    EXPECT_EQ(file.filePath, QFileInfo(page).canonicalFilePath());
    EXPECT_EQ(file.mimeType, "text/html");

    // A folder gives no file path but an HTML body, whose links start at the scheme's root and end
    // with a slash for folders.
    const TFileScheme::Answer folder = scheme.AnswerFor("/error");
    EXPECT_TRUE(folder.filePath.isEmpty());
    EXPECT_TRUE(folder.body.contains("href=\"/error/sub/\"")) << folder.body.toStdString();
    EXPECT_TRUE(folder.body.contains("href=\"/error/client_error.html\""));

    // A path that leaves the root and a file that does not exist get the same answer, Not found.
    for (const char* outside :
         {"/../etc/hostname", "/error/../../etc/hostname", "/etc-link/hostname", "/error/host-link", "/missing.html"}) {
        const TFileScheme::Answer answer = scheme.AnswerFor(outside);
        EXPECT_TRUE(answer.filePath.isEmpty()) << outside;
        EXPECT_TRUE(answer.body.contains("Not found")) << outside;
    }
}

// The browser's cache holds the portal's cookies; the settings hold the middleware's credentials.
TEST(FileScheme, NeverServesNorListsThePrivateEntries) {
    QTemporaryDir root;
    const QDir folder(root.path());
    folder.mkpath("cache/storage");
    folder.mkpath("error");
    for (const char* name : {"cache/Cookies", "cache/storage/Local State", "confing.ini", "error/client_error.html"}) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    // Neither link's own name is on the private list, only its target is, so a check of the
    // requested name alone would let both through.
    ASSERT_TRUE(QFile::link(folder.filePath("cache"), folder.filePath("error/peek")));
    ASSERT_TRUE(QFile::link(folder.filePath("confing.ini"), folder.filePath("settings-link")));
    const TFileScheme scheme(root.path(), {"cache", "confing.ini"});

    // The same private folder in several spellings: with a trailing slash, with dot segments, with
    // a percent-encoded blank and with a plain one.
    for (const char* refused : {"/cache", "/cache/", "/cache/Cookies", "/cache/storage/Local%20State",
                                "/cache/storage/Local State", "/./cache/Cookies", "/error/../cache/Cookies",
                                "/error/peek/Cookies", "/error/peek", "/confing.ini", "/settings-link"}) {
        const TFileScheme::Answer answer = scheme.AnswerFor(refused);
        EXPECT_TRUE(answer.filePath.isEmpty()) << refused;
        EXPECT_TRUE(answer.body.contains("Not found")) << refused;
    }
    // Shows that the refusals above come from the private list and not from a scheme that answers
    // nothing.
    EXPECT_FALSE(scheme.AnswerFor("/error/client_error.html").filePath.isEmpty());
    for (const char* listed : {"/", "/error"}) {
        const QByteArray listing = scheme.AnswerFor(listed).body;
        EXPECT_FALSE(listing.contains("cache")) << listed << ": " << listing.toStdString();
        EXPECT_FALSE(listing.contains("confing")) << listed;
        EXPECT_FALSE(listing.contains("peek")) << listed;
        EXPECT_FALSE(listing.contains("settings-link")) << listed;
    }
    EXPECT_TRUE(scheme.AnswerFor("/").body.contains("href=\"/error/\""));
}

} // namespace
