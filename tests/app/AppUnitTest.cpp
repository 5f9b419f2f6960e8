// The client's rules that need no window: portal addresses and pop-up
// routing, version texts, what leaves the program through the shell, and
// what the program's own scheme answers.
#include "BackgroundConnection.h"
#include "ClientPaths.h"
#include "FileScheme.h"
#include "InstallRecord.h"
#include "InvalidValueBox.h"
#include "PortalSettings.h"
#include "PortalTabs.h"
#include "ShellOpen.h"
#include "SlideUp.h"
#include "UserConnection.h"
#include "_var.h"
#include "frmmsg.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(ClientVersion, ShowsInItsThreeForms) {
    // The pattern's digits after the point set the decimals, so 1.201 reads 1.2 under 0.0, and the
    // V is copied as it stands.
    EXPECT_EQ(FormatVersion(ClientVersion, "V0.0"), "V1.2");
    EXPECT_EQ(FormatVersion(ClientVersion, "0.0"), "1.2");
    EXPECT_EQ(ShortestFloatText(ClientVersion), "1.201");
    // Each 0 of the pattern is a digit that must appear: 2.0 keeps both zeros and reads 2.00.
    EXPECT_EQ(FormatVersion(2.0, "V0.00"), "V2.00");
}

// In every locale a version reads with the user's decimal separator or '.', and never with a group
// separator: "1.201" is this version in Germany too, not a thousand and more, so a client at the
// current version does not upgrade itself at every start. What it shows and records has the user's
// decimal separator.
TEST(ClientVersion, ReadsAndShowsWithTheUsersDecimalSeparatorInEveryLocale) {
    struct Case {
        const char* locale;
        QString point;
    };
    const Case cases[] = {{"de_DE", ","}, {"it_IT", ","}, {"fr_FR", ","}, {"en_US", "."}, {"zh_CN", "."}};
    // Puts the process-wide default locale back when the test ends, also when an ASSERT leaves it
    // early; otherwise later tests would run under the last locale of the list. The member is a
    // default-constructed QLocale, which is the default in force before the loop.
    struct TRestoreLocale {
        QLocale before;
        ~TRestoreLocale() { QLocale::setDefault(before); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const QLocale user(c.locale);
        // Makes sure the locale's data is really there. If Qt had fallen back to another locale,
        // the checks with a comma would prove nothing.
        ASSERT_EQ(user.decimalPoint(), c.point);
        QLocale::setDefault(user);
        // The hard case is de_DE and it_IT, where '.' is the group separator: read strictly by the
        // locale, this text would be 1201.
        EXPECT_DOUBLE_EQ(VersionNumber("1.201"), 1.201);
        EXPECT_DOUBLE_EQ(VersionNumber("1" + c.point + "21"), 1.21);
        EXPECT_DOUBLE_EQ(VersionNumber(" 1.3 "), 1.3);
        EXPECT_DOUBLE_EQ(VersionNumber("2"), 2.0);
        // Being newer is a strict comparison, so the text of the current version has to come back
        // as a number no greater than ClientVersion.
        EXPECT_FALSE(VersionNumber("1.201") > ClientVersion);
        // With a group separator, or neither way of writing a number: the conversion's error.
        const QString grouped = "1" + user.groupSeparator() + "201" + c.point + "5";
        // In German the grouped text is "1.201,5", in American English "1,201.5". The text
        // "1,201.0" fails in all five locales, either for its group separator or for having two
        // decimal separators. The words inf and nan are listed because Qt's own conversion takes
        // them as numbers.
        for (const QString& bad : {grouped, QString("1.2.3"), QString("one point three"), QString(""),
                                   QString("1,201.0"), QString("inf"), QString("nan")})
            EXPECT_THROW(VersionNumber(bad), std::runtime_error) << bad.toStdString();
        EXPECT_EQ(FormatVersion(ClientVersion, "V0.0"), "V1" + c.point + "2");
        EXPECT_EQ(ShortestFloatText(ClientVersion), "1" + c.point + "201");
        // The installation record takes its version text from the user's locale too, so under
        // de_DE it holds "1,201".
        EXPECT_EQ(CurrentInstallRecord("").Ver, "1" + c.point + "201");
    }
    // The loop leaves zh_CN as the default, whose separator is '.', so the comma here can only
    // come from the locale passed in.
    EXPECT_EQ(ShortestFloatText(ClientVersion, QLocale("de_DE")), "1,201");
    EXPECT_EQ(ShortestFloatText(ClientVersion, QLocale::c()), "1.201") << "what --version prints";
}

TEST(PortalSettings, DefaultsNameTheDemoPortalAndTheIniOverridesThem) {
    QTemporaryDir dir;
    // No such file exists, which QSettings treats as a file without keys; every setting then falls
    // back to its default.
    QSettings empty(dir.filePath("missing.ini"), QSettings::IniFormat);
    const TPortalSettings defaults = ReadPortalSettings(empty);
    EXPECT_EQ(defaults.baseUrl, kDefaultBaseUrl);
    EXPECT_EQ(defaults.ChatPageUrl(),
              QString(kDefaultChatBaseUrl) + "/vclient/chat/?websiteid=" + kDefaultChatWebsiteId);

    QSettings ini(dir.filePath("confing.ini"), QSettings::IniFormat);
    ini.setValue("portal/base_url", "https://rates.example/");
    ini.setValue("portal/chat_base_url", "https://chat.example");
    ini.setValue("portal/chat_website_id", "abc");
    const TPortalSettings read = ReadPortalSettings(ini);
    EXPECT_EQ(read.baseUrl, "https://rates.example");
    // This key is not in the ini, so its default survives beside the three that were overridden.
    EXPECT_EQ(read.imClickHost, kDefaultImClickHost);
    EXPECT_EQ(read.ChatPageUrl(), "https://chat.example/vclient/chat/?websiteid=abc");
    EXPECT_EQ(PortalTabUrl(read, 5), "https://rates.example/office/kvrindex.jsp?showpage=orderlist&showhead=2");
    // Number 6 has no page of its own and gives an empty text rather than an error.
    EXPECT_EQ(PortalTabUrl(read, 6), "");
}

TEST(PortalTabs, ChatPopUpsAreRecognisedInAnyLetterCase) {
    TPortalSettings settings;
    // The configured host is in mixed case itself, so the comparison has to ignore case on both
    // sides, not just in the address.
    settings.imClickHost = "wpa.IM.example";
    struct Case {
        const char* url;
        bool outside;
    };
    // Two separate rules send a pop-up outside: the chat path together with its websiteid key, or
    // the configured host with whatever path. The last three rows meet neither, the first of them
    // because it has the path without the key.
    const Case cases[] = {
        {"http://portal/vclient/chat/?websiteid=1", true},
        {"HTTP://PORTAL/VClient/Chat/?WebsiteId=1", true},
        {"http://wpa.im.example/msgrd?uin=1", true},
        {"http://WPA.IM.EXAMPLE/x", true},
        {"http://portal/vclient/chat/", false}, // the query key is part of the rule
        {"http://portal/freight/freight.html", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsChatPopup(settings, c.url), c.outside) << c.url;
}

// Web addresses leave the program as a browser would send them, escaped where they need it; nothing
// else leaves it.
TEST(ShellOpen, OnlyWebAddressesLeaveTheProgramEscapedAsABrowserWould) {
    struct Case {
        const char* target;
        const char* opens; // empty: refused
    };
    // The first seven rows are web addresses and show what may change on the way: the scheme
    // becomes lower case, outer blanks go, and blanks, quotes, angle brackets and non-ASCII
    // letters are percent-encoded as UTF-8. A lone % becomes %25, since it starts no escape. The
    // rest are refused: other schemes, bare paths and names, an http address without a host, and
    // the empty text.
    const Case cases[] = {
        {"http://portal.example/a?b=1", "http://portal.example/a?b=1"},
        {"HTTPS://portal.example/", "https://portal.example/"},
        {"https://portal.example/news/week 12", "https://portal.example/news/week%2012"},
        {"https://portal.example/rates?lane=上海 鹿特丹",
         "https://portal.example/rates?lane=%E4%B8%8A%E6%B5%B7%20%E9%B9%BF%E7%89%B9%E4%B8%B9"},
        {"https://portal.example/\"offer\"<1>", "https://portal.example/%22offer%22%3C1%3E"},
        {"https://portal.example/100%", "https://portal.example/100%25"},
        {"  https://portal.example/n/1 ", "https://portal.example/n/1"},
        {"file:///etc/passwd", ""},
        {"/usr/bin/xterm", ""},
        {"xterm", ""},
        {"javascript:alert(1)", ""},
        {"smb://host/share", ""},
        {"http://", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // FullyEncoded is needed to see the escapes, as QUrl's default form shows some of them
        // decoded. A refused target gives an empty URL and so an empty text.
        EXPECT_EQ(ShellOpenUrl(QString::fromUtf8(c.target)).toString(QUrl::FullyEncoded), QString::fromUtf8(c.opens));
        // The yes-or-no question must agree with the conversion: openable exactly where an address
        // is expected.
        EXPECT_EQ(IsShellOpenable(QString::fromUtf8(c.target)), *c.opens != 0);
    }
    // This call is the real one, so the test gives it only a target that has to be refused.
    EXPECT_FALSE(ShellOpen("file:///bin/sh"));
}

TEST(FileScheme, AnswersFilesAndFoldersUnderItsRootAndNothingElse) {
    QTemporaryDir root;
    QDir(root.path()).mkpath("error/sub");
    QFile page(root.filePath("error/client_error.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html>error</html>");
    page.close();
    // Both links lie under the root by name but lead out of it. They catch a check that compares
    // only the path's text and does not resolve links.
    ASSERT_TRUE(QFile::link("/etc", root.filePath("etc-link")));
    ASSERT_TRUE(QFile::link("/etc/hostname", root.filePath("error/host-link")));
    // The second argument names the private entries; it is empty here, so the refusals below come
    // from the root's limits alone.
    const TFileScheme scheme(root.path(), {});

    const TFileScheme::Answer file = scheme.AnswerFor("/error/client_error.html");
    // The answer holds the resolved path. The expected one is resolved as well, because the
    // temporary folder may itself be reached through a link.
    EXPECT_EQ(file.filePath, QFileInfo(page).canonicalFilePath());
    EXPECT_EQ(file.mimeType, "text/html");

    // A folder has no file to send: filePath stays empty and the body is a listing, in which
    // subfolders end with a slash and files do not.
    const TFileScheme::Answer folder = scheme.AnswerFor("/error");
    EXPECT_TRUE(folder.filePath.isEmpty());
    EXPECT_TRUE(folder.body.contains("href=\"/error/sub/\"")) << folder.body.toStdString();
    EXPECT_TRUE(folder.body.contains("href=\"/error/client_error.html\""));

    // Climbing out with "..", passing through a linked folder, naming a linked file and asking for
    // a missing one all get the same answer, so it does not tell whether something exists outside
    // the root.
    for (const char* outside :
         {"/../etc/hostname", "/error/../../etc/hostname", "/etc-link/hostname", "/error/host-link", "/missing.html"}) {
        const TFileScheme::Answer answer = scheme.AnswerFor(outside);
        EXPECT_TRUE(answer.filePath.isEmpty()) << outside;
        EXPECT_TRUE(answer.body.contains("Not found")) << outside;
    }
}

namespace {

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
    // These links give the private entries other names inside the root, so comparing the requested
    // name with the list is not enough; the link's target has to be checked.
    ASSERT_TRUE(QFile::link(folder.filePath("cache"), folder.filePath("error/peek")));
    ASSERT_TRUE(QFile::link(folder.filePath("confing.ini"), folder.filePath("settings-link")));
    const TFileScheme scheme(root.path(), {"cache", "confing.ini"});

    // The same few entries are asked for in many spellings: with and without a closing slash, with
    // an escaped and a plain blank, through "." and "..", and through the two links. Each must be
    // refused after the path is decoded and resolved.
    for (const char* refused : {"/cache", "/cache/", "/cache/Cookies", "/cache/storage/Local%20State",
                                "/cache/storage/Local State", "/./cache/Cookies", "/error/../cache/Cookies",
                                "/error/peek/Cookies", "/error/peek", "/confing.ini", "/settings-link"}) {
        const TFileScheme::Answer answer = scheme.AnswerFor(refused);
        EXPECT_TRUE(answer.filePath.isEmpty()) << refused;
        EXPECT_TRUE(answer.body.contains("Not found")) << refused;
    }
    // The counterpart to the refusals: an ordinary file is still served, so a scheme that refused
    // everything would fail here.
    EXPECT_FALSE(scheme.AnswerFor("/error/client_error.html").filePath.isEmpty());
    // Listings must not even name what is refused, nor the links to it. The root's own listing
    // covers the entries and settings-link, the one of /error covers peek.
    for (const char* listed : {"/", "/error"}) {
        const QByteArray listing = scheme.AnswerFor(listed).body;
        EXPECT_FALSE(listing.contains("cache")) << listed << ": " << listing.toStdString();
        EXPECT_FALSE(listing.contains("confing")) << listed;
        EXPECT_FALSE(listing.contains("peek")) << listed;
        EXPECT_FALSE(listing.contains("settings-link")) << listed;
    }
    // The root's listing still shows its ordinary folder, so it was filtered and not simply left
    // empty.
    EXPECT_TRUE(scheme.AnswerFor("/").body.contains("href=\"/error/\""));
}

// The statement of the installation's row, with the example machine of the record's description.
TEST(InstallRecord, TheStatementQuotesEveryValueAsText) {
    // The address keeps its closing blank all the way into the statement: values are quoted as
    // they are, not trimmed.
    const TInstallRecord example{
        "PC01", "2014-12-5 09:03:07", "192.168.1.5 ", "1.201", "Windows XP 5.1 (Build 2600: Service Pack 3)", "1001"};
    EXPECT_EQ(InstallStatement(example),
              "insert into Table_installation(Computer,installation_time,ip,ver,oss,tgid) "
              "values('PC01','2014-12-5 09:03:07','192.168.1.5 ','1.201','Windows XP 5.1 (Build 2600: Service Pack "
              "3)','1001')");
    // A literal is the text between single quotes with each inner quote doubled. The third row
    // begins with a quote, so its literal begins with three: one that opens it and two that stand
    // for the character. Backslashes and double quotes pass unchanged.
    const struct {
        QString value, literal;
    } cases[] = {
        {"", "''"},
        {"O'Brien's PC", "'O''Brien''s PC'"},
        {"'); drop table Table_installation; --", "'''); drop table Table_installation; --'"},
        {QString("a") + QChar(0) + "b", "'ab'"}, // a NUL would end the statement's text early
        {"back\\slash \"double\"", "'back\\slash \"double\"'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SqlTextLiteral(c.value), c.literal) << c.value.toStdString();
}

TEST(InstallRecord, ThisMachinesRecordHasTheRecordsShapes) {
    const TInstallRecord record = CurrentInstallRecord("T-0042");
    EXPECT_FALSE(record.Computer.isEmpty());
    // Month and day without a leading zero, a 24-hour clock.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-[1-9]\\d?-[1-9]\\d? \\d{2}.\\d{2}.\\d{2}$")
                    .match(record.InstallationTime)
                    .hasMatch())
        << record.InstallationTime.toStdString();
    EXPECT_TRUE(record.Ip == "0.0.0.0" || record.Ip.endsWith(' ')) << record.Ip.toStdString();
    // The record is written with the user's decimal separator, so it is turned into '.' before
    // comparing; the test then passes on a machine with either separator.
    EXPECT_EQ(QString(record.Ver).replace(QLocale::system().decimalPoint(), "."), "1.201");
    EXPECT_EQ(record.Tgid, "T-0042");
}

TEST(NewsPopup, LongHeadlinesAreCutAtSixteenCharactersWithTheWholeTitleAsHint) {
    const QString sixteen = QStringLiteral("上海至鹿特丹运价本周下调百分之五");
    // The limit is inclusive: 16 characters stay whole, 17 are cut to the first 16 plus three
    // dots. The hint is filled only when something was cut, so a short headline has none.
    const struct {
        QString title, text, hint;
    } cases[] = {
        {sixteen, sixteen, ""},
        {sixteen + "!", sixteen + "...", sixteen + "!"},
        {"Rates", "Rates", ""},
        {"", "", ""},
    };
    // Guards the test's own constant: with another length the first two rows would no longer sit
    // on either side of the limit.
    ASSERT_EQ(sixteen.size(), 16);
    for (const auto& c : cases) {
        const THeadline headline = HeadlineFor(c.title);
        EXPECT_EQ(headline.Text, c.text) << c.title.toStdString();
        EXPECT_EQ(headline.Hint, c.hint) << c.title.toStdString();
    }
}

// On a screen 1080 pixels high whose work area is 1040 high, the popup starts at 1040 and rests at 830.
TEST(NewsPopup, TheSlideEndsTwoHundredAndFiftyPixelsAboveTheScreensBottom) {
    // The resting place is 1080 - 250 = 830, which is measured from the screen and not from the
    // work area. From 1040 that is a way of 210 pixels, and 105 ticks make it 2 pixels a tick.
    int top = 1040, ticks = 0;
    for (bool done = false; !done; ++ticks) {
        const TSlideStep step = SlideUp(top, 1080, 250);
        top = step.Top;
        done = step.Done;
        // Ends the test with a failure if the slide never reports that it is done, instead of
        // looping forever.
        ASSERT_LT(ticks, 1000);
    }
    EXPECT_EQ(top, 830);
    EXPECT_EQ(ticks, 105);
}

// The deployment's values are built in, and section "middleware" of confing.ini overrides them.
TEST(BackgroundConnection, BuiltInValuesAndTheIniOverThem) {
    QTemporaryDir dir;
    {
        QSettings ini(dir.filePath("confing.ini"), QSettings::IniFormat);
        ini.setValue("middleware/root_node_address", "mw.example");
        ini.setValue("middleware/msg_port", "6882");
    }
    // The first QSettings writes its values to disk when its block ends, so this second one reads
    // them from the file as the client would.
    QSettings ini(dir.filePath("confing.ini"), QSettings::IniFormat);
    TBackgroundConnection middleware(nullptr, {&ini});
    // Keeps the timer from firing during the test; its interval stays readable after the stop and
    // is checked below.
    middleware.Timer2.stop();
    EXPECT_EQ(middleware.userconn.RootNodeAddress(), "mw.example");
    EXPECT_EQ(middleware.userconn.UserNodeMsgPort(), 6882);
    // The ini sets only the address and the message port, so this port and the next keep their
    // built-in values.
    EXPECT_EQ(middleware.userconn.UserNodeTaskPort(), 5881);
    EXPECT_EQ(middleware.userconn.RootNodeAddressingPort(), 5880);
    EXPECT_EQ(middleware.userconn.UserPassword(), kClientUserPassword);
    // The built-in key and password are checked by shape only: 13 characters without capitals, and
    // 20 upper-case hexadecimal digits.
    EXPECT_EQ(QByteArray(kClientTransferKey).size(), 13);
    EXPECT_TRUE(QByteArray(kClientTransferKey).toLower() == kClientTransferKey);
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{20}$").match(kClientUserPassword).hasMatch());
    EXPECT_EQ(middleware.Timer2.interval(), 1000);
    EXPECT_EQ(middleware.Reconnector1.RetryInterval(), 5000);
    EXPECT_EQ(middleware.MsgReceiver1.TaskTimeout(), 60);
    EXPECT_TRUE(middleware.SettingsProblems().isEmpty());
}

// The deployment's values are build settings: no source file holds them, so a deployment builds its own
// client without editing code, and no copy of the source carries another deployment's account.
TEST(BackgroundConnection, TheDeploymentsValuesStandInNoSourceFile) {
    // The tests' own folder is not in this list. Subfolders are searched too, but only .cpp and .h
    // files.
    for (const char* folder : {"app", "services", "session", "data", "platform", "cli", "server"}) {
        QDirIterator files(QString(FD_SOURCE_DIR) + '/' + folder, {"*.cpp", "*.h"}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            // A file that cannot be opened stops the test, since skipping it would pass over a
            // file nobody looked into.
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
            const QByteArray text = file.readAll();
            for (const char* value : {kClientTransferKey, kClientUserPassword, kPublisherKeyHex})
                EXPECT_FALSE(text.contains(value)) << file.fileName().toStdString() << " holds " << value;
        }
    }
}

// Every bad value of section "middleware" is reported with its key and left out; the good ones around
// it are applied all the same.
TEST(BackgroundConnection, EveryBadValueIsReportedAndTheGoodOnesStillApply) {
    QTemporaryDir dir;
    QSettings bad(dir.filePath("bad.ini"), QSettings::IniFormat);
    // Five of the eight values are bad: a port above 65535, a port with a letter, an interval
    // below 15 seconds, a blank key and a node id with a blank in it. The good ones stand between
    // them to show that one failure does not end the reading.
    bad.setValue("middleware/addressing_port", "70000");
    bad.setValue("middleware/standby_addressing_port", "5990");
    bad.setValue("middleware/msg_port", "x5882");
    bad.setValue("middleware/task_port", "6881");
    bad.setValue("middleware/heartbeat_interval", "5");
    bad.setValue("middleware/user_node_address", "mw.example");
    bad.setValue("middleware/transfer_key", " ");
    bad.setValue("middleware/user_node_id", "china two");
    bad.sync();
    int boxes = 0;
    // Has to be set before the connection is built, because the constructor applies the settings.
    SetInvalidValueHandler([&boxes](const QString&) { ++boxes; });
    TBackgroundConnection refused(nullptr, {&bad});
    // The handler refers to the local counter, so it is taken out before that goes out of scope.
    SetInvalidValueHandler(nullptr);
    refused.Timer2.stop();
    const QStringList problems = refused.SettingsProblems();
    // An ASSERT, because the loop below reads five entries by index.
    ASSERT_EQ(problems.size(), 5) << problems.join('\n').toStdString();
    // The problems come in the order in which the settings are applied, not in the order of the
    // ini: the transfer key was written seventh and is reported first.
    const struct {
        const char* key;
        const char* why;
    } expected[] = {
        {"transfer_key", "Invalid transfer key!"},
        {"user_node_id", "Invalid node id"},
        {"addressing_port", "Invalid server port! (1-65535 allowed)"},
        {"msg_port", "\"x5882\" is no whole number"},
        {"heartbeat_interval", "Invalid value! (Must be 15-300 seconds)"},
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(problems[i].startsWith(QString(expected[i].key) + " in " + bad.fileName() + ": "))
            << problems[i].toStdString();
        EXPECT_TRUE(problems[i].contains(expected[i].why)) << problems[i].toStdString();
    }
    EXPECT_EQ(boxes, 0) << "a bad file is logged, not boxed";
    // Each refused value leaves the built-in one in force, such as 5880 instead of 70000 and 150
    // seconds instead of 5, while 5990, 6881 and mw.example come from the file.
    EXPECT_EQ(refused.userconn.RootNodeAddressingPort(), 5880);
    EXPECT_EQ(refused.userconn.StandbyRootNodeAddressingPort(), 5990);
    EXPECT_EQ(refused.userconn.UserNodeMsgPort(), 5882);
    EXPECT_EQ(refused.userconn.UserNodeTaskPort(), 6881);
    EXPECT_EQ(refused.userconn.UserHeartbeatInterval(), 150);
    EXPECT_EQ(refused.userconn.UserNodeAddress(), "mw.example");
    EXPECT_EQ(refused.userconn.TransferKey(), kClientTransferKey);
    EXPECT_EQ(refused.userconn.UserNodeId(), "china");
}

// A client with its error page beside it keeps everything there; one installed by the system reads
// its files from <prefix>/share/freightdesk and keeps its state in the user's XDG folders.
TEST(ClientPaths, BesideTheProgramOrInTheSystemsAndTheUsersFolders) {
    QTemporaryDir root;
    const QString bin = root.filePath("bin") + '/';
    // The error folder beside the program is made without its page. The client still counts as
    // installed, so the page decides and not the folder.
    QDir().mkpath(bin + "error");
    QDir().mkpath(root.filePath("share/freightdesk/error"));
    QFile(root.filePath("share/freightdesk/error/client_error.html")).open(QIODevice::WriteOnly);

    const TClientPaths installed = ClientPaths(bin);
    EXPECT_TRUE(installed.Installed);
    // The prefix is the folder above the program's own, here the temporary root.
    EXPECT_EQ(installed.Data, root.filePath("share/freightdesk") + '/');
    EXPECT_FALSE(installed.Cache.startsWith(root.path()));
    EXPECT_TRUE(installed.Cache.endsWith("/freightdesk"));
    ASSERT_EQ(installed.Settings.size(), 2);
    // The order matters: the user's file comes second, and a later file wins when they are read
    // one after another.
    EXPECT_EQ(installed.Settings[0], bin + "confing.ini");
    EXPECT_TRUE(installed.Settings[1].endsWith("/freightdesk/confing.ini"));

    // Now both places have the page, and the one beside the program takes precedence over the
    // shared one.
    QFile(bin + "error/client_error.html").open(QIODevice::WriteOnly);
    const TClientPaths beside = ClientPaths(bin);
    EXPECT_FALSE(beside.Installed);
    EXPECT_EQ(beside.Data, bin);
    EXPECT_EQ(beside.Cache, bin + "cache");
    // In this form the user's own settings file is not consulted at all; the list has a single
    // entry.
    EXPECT_EQ(beside.Settings, QStringList{bin + "confing.ini"});
}

// The user's confing.ini wins over the one beside the program, key by key.
TEST(PortalSettings, ALaterFileWinsKeyByKey) {
    QTemporaryDir dir;
    QSettings first(dir.filePath("first.ini"), QSettings::IniFormat),
        second(dir.filePath("second.ini"), QSettings::IniFormat);
    first.setValue("portal/base_url", "http://first.example/");
    first.setValue("portal/chat_website_id", "first-site");
    second.setValue("portal/base_url", "http://second.example");
    TPortalSettings settings = ReadPortalSettings(first);
    // The second reading starts from the result of the first, so a key missing from the second
    // file keeps its earlier value instead of falling back to the default.
    settings = ReadPortalSettings(second, settings);
    EXPECT_EQ(settings.baseUrl, "http://second.example");
    EXPECT_EQ(settings.chatWebsiteId, "first-site");
}

} // namespace
