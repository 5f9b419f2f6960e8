// GoogleTest main for the client's window tests. Each test process gets an X
// display of its own (a fresh Xvfb unless one is given in DISPLAY), its own
// runtime and temporary folders (so the single-instance channel is private to
// it), the C locale, and Chromium without its sandbox.
#include "ClientStart.h"

#include <QDir>
#include <QLocale>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t g_xvfb = 0;

void StopXvfb() {
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
    }
}

// Starts Xvfb on a free display and points DISPLAY at it.
bool StartXvfb() {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    g_xvfb = fork();
    if (g_xvfb == 0) {
        close(pipeFds[0]);
        // Xvfb reports every display it finds taken while it looks for a free one.
        if (const int devNull = open("/dev/null", O_WRONLY); devNull >= 0)
            dup2(devNull, STDERR_FILENO);
        const std::string fd = std::to_string(pipeFds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string display;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
        display += c;
    close(pipeFds[0]);
    if (g_xvfb < 0 || display.empty())
        return false;
    std::atexit(StopXvfb);
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return true;
}

bool ListingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).starts_with("--gtest_list_tests"))
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (ListingOnly(argc, argv))
        return RUN_ALL_TESTS();
    if (!std::getenv("DISPLAY") && !StartXvfb()) {
        std::fprintf(stderr, "gui tests: no DISPLAY and Xvfb could not be started\n");
        return 1;
    }
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("XDG_RUNTIME_DIR", qPrintable(runtime.path()), 1);
    setenv("TMPDIR", qPrintable(runtime.path()), 1);
    // Chromium refuses its sandbox to root (as CI runs) and needs user namespaces for it otherwise,
    // which containers often lack; the tests are about the program, not the sandbox.
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-background-networking --disable-component-update", 0);
    // Numbers are shown in the C locale's way whatever the machine's, here and in the clients the tests
    // start.
    setenv("LC_ALL", "C.UTF-8", 1);
    PrepareBrowserRuntime();
    TClientApplication app(argc, argv);
    QLocale::setDefault(QLocale::c());
    return RUN_ALL_TESTS();
}
