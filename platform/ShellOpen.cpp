/*
 * Reduces a target to a checked URL and hands that URL, not the raw text, to the desktop, so what
 * was checked is what gets opened.
 */
#include "ShellOpen.h"

#include <QDesktopServices>

QUrl ShellOpenUrl(const QString& target) {
    const QUrl url(target.trimmed(), QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        return {};
    return url;
}

bool IsShellOpenable(const QString& target) {
    return ShellOpenUrl(target).isValid();
}

bool ShellOpen(const QString& target, ShowCommand /*show*/) {
    const QUrl url = ShellOpenUrl(target);
    return url.isValid() && QDesktopServices::openUrl(url);
}
