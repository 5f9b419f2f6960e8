// Files this program writes where other users could meddle: a folder of the
// temporary area that only this user may enter, files created new (never one
// that is there already, never through a link at their name), and the check
// that a file belongs to this user at all before the program replaces it.
#pragma once

#include <QByteArray>
#include <QString>

// Creates a file that is not there yet, without following a link at its name; the descriptor for
// writing, or -1 with errno set.
int CreateNewFile(const QString& path, int mode);

// Copies the regular file at from into a new file (as CreateNewFile), reading it without following
// a link at its name; false with the reason in error, and nothing of the copy left behind.
bool CopyIntoNewFile(const QString& from, const QString& to, int mode, QString* error);

// Writes content into a new file (as CreateNewFile); false with the reason in error.
bool WriteNewFile(const QString& path, const QByteArray& content, int mode, QString* error);

// Writes content into the named pipe at path that a reader holds open, without waiting and without
// following a link at its name; false when nothing is a pipe there, no one reads it or the write
// fell short.
bool WriteToPipe(const QByteArray& path, const QByteArray& content);

// This user's folder in the temporary area (mode 0700), with its trailing separator, made when
// missing. A folder of that name that is a link, no folder, or another user's is refused: empty,
// with the reason in error. One of this user's that others may enter is closed to them again.
QString PrivateTempDir(QString* error);

// Whether this user may replace the file at path: it and its folder are this user's, the folder is
// writable by this user and by no one else. Files a system installation owns are not; the reason
// says so.
bool UserMayReplace(const QString& path, QString* reason);
