/*
 * Looks for the error page on disk, first beside the program and then in the shared folder, and
 * builds all the paths from what it finds; no folder is created here.
 */
#include "ClientPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

constexpr char kErrorPage[] = "error/client_error.html";

// absolutePath resolves ".." and drops a trailing separator, so one is put back:
// "/usr/bin/../share/freightdesk" becomes "/usr/share/freightdesk/".
QString Folder(const QString& path) {
    return QDir(path).absolutePath() + '/';
}

} // namespace

TClientPaths ClientPaths(const QString& appPath) {
    TClientPaths paths;
    paths.Program = appPath;
    paths.Settings << appPath + "confing.ini";
    const QString shared = Folder(appPath + "../" + "share/freightdesk");
    // With the page in neither place the client counts as not installed and keeps to its own
    // folder.
    paths.Installed = !QFileInfo::exists(appPath + kErrorPage) && QFileInfo::exists(shared + kErrorPage);
    if (!paths.Installed) {
        paths.Data = appPath;
        paths.Cache = appPath + "cache";
        paths.Storage = appPath + "cache/storage";
        return paths;
    }
    paths.Data = shared;
    const auto user = [](QStandardPaths::StandardLocation location) {
        return QStandardPaths::writableLocation(location) + "/freightdesk";
    };
    paths.Cache = user(QStandardPaths::GenericCacheLocation);
    paths.Storage = user(QStandardPaths::GenericDataLocation) + "/storage";
    paths.Settings << user(QStandardPaths::GenericConfigLocation) + "/confing.ini";
    return paths;
}
