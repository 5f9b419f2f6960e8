#include "MwSysUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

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
