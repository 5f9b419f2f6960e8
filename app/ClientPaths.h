// Where the client finds its files and keeps its state. A client whose error
// page lies beside it (a build tree, a folder the user unpacked) keeps
// everything there. A client installed by the system cannot write beside its
// program: it reads its own files from <prefix>/share/freightdesk and keeps the
// browser's cache and storage in the user's XDG folders; its settings are
// confing.ini beside the program, then the user's own, which wins.
#pragma once

#include <QString>
#include <QStringList>

struct TClientPaths {
    bool Installed = false;
    QString Program;      // the program's folder, with its separator
    QString Data;         // the error page's folder's parent and the program scheme's root, with separator
    QString Cache;        // the browser's cache
    QString Storage;      // the browser's persistent storage
    QStringList Settings; // the confing.ini files in the order they are read: a later one wins
};

// The paths for a program in appPath (with its trailing separator).
TClientPaths ClientPaths(const QString& appPath);
