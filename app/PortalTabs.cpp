/*
 * Builds tab addresses from the base URL and recognises chat pop-ups by their text.
 */
#include "PortalTabs.h"

QString PortalTabUrl(const TPortalSettings& settings, size_t position) {
    const char* path = kPortalTabs.at(position).path;
    return path ? settings.baseUrl + QString::fromLatin1(path) : QString();
}

bool IsChatPopup(const TPortalSettings& settings, const QString& url) {
    // An empty host is skipped, since contains("") is true for every address.
    const QString lower = url.toLower();
    return (!settings.imClickHost.isEmpty() && lower.contains(settings.imClickHost.toLower())) ||
           lower.contains("/vclient/chat/?websiteid");
}
