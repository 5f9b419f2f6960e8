// Process-wide state of the client's windows: where the program lives, the
// promotion channel it was installed from, its version, the windows created
// on first use, and opening a web address in the user's browser.
#pragma once

#include <QPointer>
#include <QString>

class Tfrm_showmsg;

// The program's version, shown as "V1.2" in the title and compared as a number.
inline constexpr double ClientVersion = 1.201;

// Folder of the running program, with its trailing separator.
extern QString AppPath;
// Value "code" of section "info" in confing.ini.
extern QString ChannelCode;
// The notice window, created by the first notice and kept.
extern QPointer<Tfrm_showmsg> frm_showmsg;

// A version number in the forms the program shows it: pattern "V0.0" gives "V1.2", "0.0" gives "1.2".
QString FormatVersion(double version, const QString& pattern);
// The shortest text that reads back as the same number ("1.201").
QString ShortestFloatText(double value);

// Opens a web address with the user's default browser; other targets are refused.
bool OpenInShell(const QString& target);
