// Process-wide state of the client's windows: where the program lives, the
// promotion channel it was installed from, its version, the windows created
// on first use, and opening a web address in the user's browser.
#pragma once

#include "ClientVersion.h"

#include <QLocale>
#include <QPointer>
#include <QString>

class TDBAPool;
class Tfrm_msg;
class Tfrm_showmsg;
class Tfrm_upgrade;
class TUserConnection;

// Folder of the running program, with its trailing separator.
extern QString AppPath;
// Value "code" of section "info" in confing.ini.
extern QString ChannelCode;
// The remote database every accessor the program borrows works on.
inline constexpr char RemoteDatabaseId[] = "hlx";

// The notice window, created by the first notice and kept.
extern QPointer<Tfrm_showmsg> frm_showmsg;
// The pushed-news popup, created by the first news item and kept.
extern QPointer<Tfrm_msg> frm_msg;
// The upgrade window opened last.
extern QPointer<Tfrm_upgrade> frm_upgrade;

// The publisher's Ed25519 public key (hex) that upgrade modules must be signed with; section
// "upgrade", key "publisher_key" of confing.ini names another.
inline constexpr char kPublisherKeyHex[] = FD_CLIENT_PUBLISHER_KEY; // a build setting

// Numbers are shown and read with the user's decimal separator: the locale's, QLocale() (the system's,
// unless the program chose another default). Group separators are never written nor read: "1.201" is
// a version, never a thousand and more.
//
// A version number in the forms the program shows it: pattern "V0.0" gives "V1.2", "0.0" gives "1.2".
QString FormatVersion(double version, const QString& pattern, const QLocale& locale = QLocale());
// The shortest text that reads back as the same number ("1.201").
QString ShortestFloatText(double value, const QLocale& locale = QLocale());
// A version text read with the locale's decimal separator or '.'; raises std::runtime_error when it is
// no finite number written so.
double VersionNumber(const QString& text, const QLocale& locale = QLocale());

// Runs a statement on RemoteDatabaseId of the connection's user node with an accessor borrowed from
// pool, which goes back whatever happens. errorText is the server's text on failure, empty on success.
bool RunSql(TDBAPool& pool, TUserConnection& connection, const QString& sql, QString& errorText);

// Opens a web address with the user's default browser; other targets are refused.
bool OpenInShell(const QString& target);
