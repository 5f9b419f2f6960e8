// Which pages open as chat pop-ups.
#include "PortalTabs.h"

#include <gtest/gtest.h>

namespace {

TEST(PortalTabs, ChatPopUpsAreRecognisedInAnyLetterCase) {
    TPortalSettings settings;
    settings.imClickHost = "wpa.IM.example";
    struct Case {
        const char* url;
        bool outside;
    };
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

} // namespace
