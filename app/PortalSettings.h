// Where the portal lives, read from section "portal" of confing.ini beside the
// program. The defaults name the demo portal on this machine, so a fresh
// checkout shows pages without any settings file.
#pragma once

#include <QString>

class QSettings;

inline constexpr char kDefaultBaseUrl[] = "http://127.0.0.1:8860";
inline constexpr char kDefaultChatBaseUrl[] = "http://127.0.0.1:8860";
inline constexpr char kDefaultChatWebsiteId[] = "kvr-demo";
inline constexpr char kDefaultImClickHost[] = "im-click.example";

struct TPortalSettings {
    QString baseUrl = kDefaultBaseUrl;         // scheme and host of every tab's page
    QString chatBaseUrl = kDefaultChatBaseUrl; // scheme and host of the chat service
    QString chatWebsiteId = kDefaultChatWebsiteId;
    QString imClickHost = kDefaultImClickHost; // click-to-chat host that pop-ups leave the program for

    // The chat page of the portal's account, opened outside the program.
    QString ChatPageUrl() const;
};

// Reads section "portal" over base; missing keys keep base's values, a trailing "/" of a base URL is
// dropped.
TPortalSettings ReadPortalSettings(QSettings& ini, TPortalSettings base = {});
