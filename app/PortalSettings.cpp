/*
 * Lays one settings file over the values passed in, so a result can serve as the base for the next
 * file.
 */
#include "PortalSettings.h"

#include <QSettings>

namespace {

QString WithoutTrailingSlash(QString base) {
    // Page paths are appended with their own leading slash, so all trailing ones go: "host//"
    // becomes "host".
    while (base.endsWith('/'))
        base.chop(1);
    return base;
}

} // namespace

QString TPortalSettings::ChatPageUrl() const {
    return chatBaseUrl + "/vclient/chat/?websiteid=" + chatWebsiteId;
}

TPortalSettings ReadPortalSettings(QSettings& ini, TPortalSettings settings) {
    ini.beginGroup("portal");
    settings.baseUrl = WithoutTrailingSlash(ini.value("base_url", settings.baseUrl).toString());
    settings.chatBaseUrl = WithoutTrailingSlash(ini.value("chat_base_url", settings.chatBaseUrl).toString());
    settings.chatWebsiteId = ini.value("chat_website_id", settings.chatWebsiteId).toString();
    settings.imClickHost = ini.value("im_click_host", settings.imClickHost).toString();
    ini.endGroup();
    return settings;
}
