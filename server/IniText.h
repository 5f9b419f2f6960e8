// Ini files of the data folder as text: the value the remote ini task reads,
// and the one value `publish` sets in a file an operator keeps. Both read the
// lines the same way: "[section]", "key=value" (names match ignoring letter
// case, blanks around them do not count), and anything else, comments and
// blank lines among it, which is nobody's value and is kept as it is.
#pragma once

#include <QByteArray>
#include <QString>

// The value of key in section (the first one), or fallback. The text is UTF-8, or else the system's
// code page.
QString IniValue(const QByteArray& text, const QString& section, const QString& key, const QString& fallback);

// The text with key of section set to value. The line IniValue would read is rewritten in place; a
// section without the key gets it after its last line, a text without the section gets both at its end.
// Every other byte stays as it was, and new lines end as the text's lines do.
QByteArray WithIniValue(const QByteArray& text, const QByteArray& section, const QByteArray& key,
                        const QByteArray& value);
