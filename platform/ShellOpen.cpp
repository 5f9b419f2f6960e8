#include "ShellOpen.h"

#include <QDesktopServices>
#include <QUrl>

bool IsShellOpenable(const QString& target) {
    const QUrl url(target, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

bool ShellOpen(const QString& target, ShowCommand /*show*/) {
    if (!IsShellOpenable(target))
        return false;
    return QDesktopServices::openUrl(QUrl(target, QUrl::StrictMode));
}
