// Opening a target in the user's own programs (the desktop's default web
// browser). Only web addresses leave the program this way: a page or a pushed
// message must not be able to start a local program or open a local file.
#pragma once

#include <QString>
#include <QUrl>

// How the started program should appear; the desktop decides for web pages.
enum class ShowCommand { Normal, Hidden };

// The address a target opens: read as a browser reads a link, so blanks and other characters a
// browser escapes are percent-encoded, and blanks around it are dropped. Invalid unless it is an http
// or https address with a host.
QUrl ShellOpenUrl(const QString& target);
// Whether ShellOpen would hand the target on.
bool IsShellOpenable(const QString& target);
// Opens an http or https address; anything else is refused (false).
bool ShellOpen(const QString& target, ShowCommand show = ShowCommand::Normal);
