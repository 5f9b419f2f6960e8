/*
 * Turns a signal into an ordinary call on the event loop by way of a pipe. Forward writes a byte,
 * the notifier wakes the loop, and its lambda empties the pipe and calls stop. The pipe exists
 * before the handlers are installed, so Forward has somewhere to write.
 */
#include "TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

// Async-signal-safe: one byte into the pipe. A full pipe already holds a signal, which is enough.
void Forward(int signal) {
    // The handler may run between a failed call and the code that reads its errno, which write
    // could overwrite.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void OnTerminationSignals(QObject* context, std::function<void()> stop, std::initializer_list<int> signals) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("termination signals cannot be watched: %s", std::strerror(errno));
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [stop = std::move(stop)] {
        unsigned char bytes[64];
        bool signalled = false;
        // Reads until the pipe is empty, so signals that arrive close together lead to one call of
        // stop.
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0)
            signalled = true;
        if (signalled)
            stop();
    });
    struct sigaction action {};
    action.sa_handler = Forward;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : signals)
        ::sigaction(signal, &action, nullptr);
}

void QuitOnTerminationSignals(QCoreApplication& app) {
    OnTerminationSignals(&app, [&app] { app.exit(0); });
}
