/*
 * Checks dotted address text in one pass without allocating, and builds a one-line system
 * description from version numbers. The two functions are independent and keep no state.
 */
#include "MwSysUtils.h"

bool IsIPv4Text(QByteArrayView text) {
    if (text.size() < 7 || text.size() > 15 || text == "0.0.0.0")
        return false;
    int groups = 0, digits = 0, value = 0;
    // Runs one step past the last character so that the end closes the fourth group just as a dot
    // closes the others; the size test comes first, so text[i] is not read there.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || value > 255)
                return false;
            ++groups;
            digits = value = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            // Three digits keep value at 999 or less, so it cannot overflow.
            if (++digits > 3)
                return false;
            value = value * 10 + (text[i] - '0');
        } else {
            return false;
        }
    }
    return groups == 4;
}

QString FormatOsVersionText(int platformId, int major, int minor, int build, const QString& servicePack,
                            const QString& otherName) {
    const QString sp = servicePack.trimmed();
    QString name = "Windows";
    switch (platformId) {
    case 0:
        name = "Win32s";
        break;
    case 1:
        if (minor >= 0 && minor <= 9)
            name = sp == "B" ? "Windows 95 OSR2" : "Windows 95";
        else if (minor >= 10 && minor <= 89)
            name = sp == "A" ? "Windows 98" : "Windows 98 SE";
        else if (minor == 90)
            name = "Windows Millennium";
        break;
    case 2:
        if (major == 3 || major == 4)
            name = "Windows NT";
        else if (major == 5 && minor == 0)
            name = "Windows 2000";
        else if (major == 5 && minor == 1)
            name = "Windows XP";
        break;
    default:
        name = otherName;
        break;
    }
    if (platformId != 1 && platformId != 2 && otherName == "Windows")
        return QString("%1 %2.%3").arg(name).arg(major).arg(minor);
    // On platform 1 the low 16 bits alone are shown: 0x040A08AE gives 0x08AE, which is 2222.
    const int shownBuild = platformId == 1 ? (build & 0xFFFF) : build;
    if (sp.isEmpty())
        return QString("%1 %2.%3 (Build %4)").arg(name).arg(major).arg(minor).arg(shownBuild);
    return QString("%1 %2.%3 (Build %4: %5)").arg(name).arg(major).arg(minor).arg(shownBuild).arg(servicePack);
}
