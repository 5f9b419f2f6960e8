// The portal's settings: built-in defaults, the ini over them, and the
// user's file over the one beside the program.
#include "PortalSettings.h"
#include "PortalTabs.h"

#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(PortalSettings, DefaultsNameTheDemoPortalAndTheIniOverridesThem) {
    QTemporaryDir dir;
    // This file does not exist, so every key is absent and the defaults show through.
    QSettings empty(dir.filePath("missing.ini"), QSettings::IniFormat);
    const TPortalSettings defaults = ReadPortalSettings(empty);
    EXPECT_EQ(defaults.baseUrl, kDefaultBaseUrl);
    EXPECT_EQ(defaults.ChatPageUrl(),
              QString(kDefaultChatBaseUrl) + "/vclient/chat/?websiteid=" + kDefaultChatWebsiteId);

    QSettings ini(dir.filePath("confing.ini"), QSettings::IniFormat);
    // The value ends with a slash and is read back without it, so a path that begins with one,
    // such as /office/kvrindex.jsp, joins without a double slash.
    ini.setValue("portal/base_url", "https://rates.example/");
    ini.setValue("portal/chat_base_url", "https://chat.example");
    ini.setValue("portal/chat_website_id", "abc");
    const TPortalSettings read = ReadPortalSettings(ini);
    EXPECT_EQ(read.baseUrl, "https://rates.example");
    // The ini has no value for this host: a key left out keeps its default while its neighbours
    // are overridden.
    EXPECT_EQ(read.imClickHost, kDefaultImClickHost);
    EXPECT_EQ(read.ChatPageUrl(), "https://chat.example/vclient/chat/?websiteid=abc");
    EXPECT_EQ(PortalTabUrl(read, 5), "https://rates.example/office/kvrindex.jsp?showpage=orderlist&showhead=2");
    EXPECT_EQ(PortalTabUrl(read, 6), "");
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
    // The settings read so far are passed in as the fallbacks, so the file that should win is read
    // last. The second replaces the base URL, and the website id it lacks stays first-site.
    settings = ReadPortalSettings(second, settings);
    EXPECT_EQ(settings.baseUrl, "http://second.example");
    EXPECT_EQ(settings.chatWebsiteId, "first-site");
}

} // namespace
