// The system ANSI code page of the data layer and the conversions between byte
// strings in a code page and UTF-16 text. One process-wide setting.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>

uint16_t SystemAnsiCodePage();
void SetSystemAnsiCodePage(uint16_t codePage);

// Bytes in codePage to UTF-16; stops at the first zero byte. Bytes that do not
// convert become U+FFFD, as the platform's converter substitutes them.
QString AnsiToUnicode(QByteArrayView bytes, uint16_t codePage);
QString AnsiToUnicode(QByteArrayView bytes);

// UTF-16 to bytes in codePage; characters the code page lacks become '?'.
QByteArray UnicodeToAnsi(const QString& text, uint16_t codePage);
QByteArray UnicodeToAnsi(const QString& text);

// Whether the platform can convert codePage at all.
bool IsCodePageSupported(uint16_t codePage);
