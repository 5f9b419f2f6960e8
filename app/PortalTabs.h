// The portal's pages as tabs of the main window, and where a pop-up goes.
#pragma once

#include "PortalSettings.h"

#include <QString>
#include <array>

struct TPortalTab {
    const char* sheetName;
    const char16_t* caption;
    const char* path; // nullptr: the chat page, opened outside the program
};

inline constexpr std::array<TPortalTab, 7> kPortalTabs{{
    {"mlskntbsht1", u"   首页", "/clientindex.html"},
    {"mlskntbsht3", u"精品海运", "/freight/freight.html?showhead=2"},
    {"mlskntbsht4", u"运价大全", "/freight/freightcomlist.html"},
    {"mlskntbsht5", u"物流工具", "/tool/toolindex.html?showhead=2"},
    {"mlskntbsht7", u"  企业库", "/tool/compwarehouse.html"},
    {"MlSkinTabSheet1", u"会员中心", "/office/kvrindex.jsp?showpage=orderlist&showhead=2"},
    {"MlSkinTabSheet5", u"在线客服", nullptr},
}};

// The address a tab shows in the browser; empty for the chat tab.
QString PortalTabUrl(const TPortalSettings& settings, size_t position);

// Whether a pop-up address is a chat that opens in the user's browser rather than in the program.
bool IsChatPopup(const TPortalSettings& settings, const QString& url);
