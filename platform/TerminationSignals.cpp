#include "TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

void OnTerminationSignals(QCoreApplication& app, std::function<void()> stop) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int fd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd, stop = std::move(stop)] {
        signalfd_siginfo info;
        if (read(fd, &info, sizeof info) > 0)
            stop();
    });
}

void QuitOnTerminationSignals(QCoreApplication& app) {
    OnTerminationSignals(app, [&app] { app.exit(0); });
}
