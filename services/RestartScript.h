// The text of the script that puts a new program file in place of the running
// one and starts it, for the Windows build: it waits until the old program has
// ended (its file can then be moved aside), copies the new file over, and puts
// the old file back and starts it when the copy fails, so that a failed copy
// never leaves the user without a program.
#pragma once

#include <QByteArray>

// A path in double quotes, unless it comes quoted already.
QByteArray QuotedPath(const QByteArray& path);

// The batch text (CR LF lines) for the running program at exePath and its new file at newPath.
QByteArray RestartBatchText(const QByteArray& exePath, const QByteArray& newPath);
