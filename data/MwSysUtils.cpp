#include "MwSysUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

void PumpWait(uint32_t milliseconds) {
    QElapsedTimer clock;
    clock.start();
    if (!QCoreApplication::instance()) {
        // No event loop to serve: the wait is all that is left to do.
        while (clock.elapsed() <= int64_t(milliseconds))
            QThread::msleep(1);
        return;
    }
    for (;;) {
        const int64_t remaining = int64_t(milliseconds) + 1 - clock.elapsed();
        if (remaining <= 0)
            return;
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(remaining), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

bool PumpWhile(const std::function<bool()>& keepWaiting, int64_t timeoutMs, uint32_t stepMs) {
    QElapsedTimer clock;
    clock.start();
    while (keepWaiting() && clock.elapsed() < timeoutMs)
        PumpWait(stepMs);
    return keepWaiting();
}

bool IsIPv4Text(QByteArrayView text) {
    if (text.size() < 7 || text.size() > 15 || text == "0.0.0.0")
        return false;
    int groups = 0, digits = 0, value = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || value > 255)
                return false;
            ++groups;
            digits = value = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            if (++digits > 3)
                return false;
            value = value * 10 + (text[i] - '0');
        } else {
            return false;
        }
    }
    return groups == 4;
}

bool ResolveHostIPv4(const QByteArray& hostName, QByteArray& address) {
    if (hostName.isEmpty() || hostName.size() > 255)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(hostName.constData(), nullptr, &hints, &result) != 0 || !result)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    const bool ok = inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(result);
    if (ok)
        address = text;
    return ok;
}

QByteArray GetLocalIPv4Text() {
    char name[64] = {};
    QByteArray address;
    if (gethostname(name, sizeof name - 1) == 0 && ResolveHostIPv4(name, address))
        return address + ' ';
    return "0.0.0.0";
}

QString GetTempDir() {
    const QString dir = QDir::tempPath();
    return dir.isEmpty() ? QString() : QDir::toNativeSeparators(dir) + QDir::separator();
}

QString GetLocalComputerName() {
    return QSysInfo::machineHostName().left(255);
}

QString SystemErrorText() {
    return QString::fromLocal8Bit(std::strerror(errno)) + "\n";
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
    const int shownBuild = platformId == 1 ? (build & 0xFFFF) : build;
    if (sp.isEmpty())
        return QString("%1 %2.%3 (Build %4)").arg(name).arg(major).arg(minor).arg(shownBuild);
    return QString("%1 %2.%3 (Build %4: %5)").arg(name).arg(major).arg(minor).arg(shownBuild).arg(servicePack);
}

QString GetOsVersionText() {
    QString name = "Linux";
    QFile release("/etc/os-release");
    if (release.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : release.readAll().split('\n'))
            if (line.startsWith("PRETTY_NAME="))
                name = QString::fromUtf8(line.mid(12)).remove('"').trimmed();
    }
    utsname system{};
    if (uname(&system) != 0)
        return name;
    // The kernel release "6.1.0-38-amd64" gives major 6, minor 1 and build 0.
    const QStringList numbers = QString::fromLatin1(system.release).section('-', 0, 0).split('.');
    return FormatOsVersionText(-1, numbers.value(0).toInt(), numbers.value(1).toInt(), numbers.value(2).toInt(),
                               QString::fromLatin1(system.machine), name);
}
