// Small text routines of the system utilities: names compared as the system
// compares them, IPv4 address text and the one-line description of a system
// release. The routines that ask the system
// itself (lookups, folders, names, event pumping) live in platform/.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Node, user and account names are the same whatever their case.
inline bool SameIgnoringCase(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Dotted IPv4 text: four groups of one to three digits, each at most 255, and not 0.0.0.0.
bool IsIPv4Text(QByteArrayView text);

// One line describing a system release in the shape of the Windows version text:
// "NAME MAJOR.MINOR (Build N: EXTRA)", "NAME MAJOR.MINOR (Build N)" or "NAME MAJOR.MINOR".
// platformId: 0 Win32s, 1 Windows 9x, 2 Windows NT, anything else another system named by otherName.
QString FormatOsVersionText(int platformId, int major, int minor, int build, const QString& servicePack,
                            const QString& otherName = "Windows");
