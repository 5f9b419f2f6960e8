/*
 * Builds texts from Qt and C library calls; the functions keep no state between calls.
 */
#include "SystemInfo.h"

#include "MwSysUtils.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <sys/utsname.h>

QString GetTempDir() {
    const QString dir = QDir::tempPath();
    return dir.isEmpty() ? QString() : QDir::toNativeSeparators(dir) + QDir::separator();
}

QString GetLocalComputerName() {
    return QSysInfo::machineHostName().left(255);
}

// Reads errno, so call it before anything else that may change it.
QString SystemErrorText() {
    return QString::fromLocal8Bit(std::strerror(errno)) + "\n";
}

QString GetOsVersionText() {
    QString name = "Linux";
    QFile release("/etc/os-release");
    if (release.open(QIODevice::ReadOnly)) {
        // The 12 characters of PRETTY_NAME= are cut off and the quotes removed; when no line
        // matches, the name stays Linux.
        for (const QByteArray& line : release.readAll().split('\n'))
            if (line.startsWith("PRETTY_NAME="))
                name = QString::fromUtf8(line.mid(12)).remove('"').trimmed();
    }
    utsname system{};
    if (uname(&system) != 0)
        return name;
    // The kernel release "6.1.0-38-amd64" gives major 6, minor 1 and build 0.
    const QStringList numbers = QString::fromLatin1(system.release).section('-', 0, 0).split('.');
    // value() gives an empty string for a part that is absent and toInt turns that into 0, so
    // "6.1" also has build 0.
    return FormatOsVersionText(-1, numbers.value(0).toInt(), numbers.value(1).toInt(), numbers.value(2).toInt(),
                               QString::fromLatin1(system.machine), name);
}
