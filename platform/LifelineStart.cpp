#include "LifelineStart.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

extern char** environ;

bool StartWithLifeline(const QString& program, const QStringList& arguments, QString* error) {
    int lifeline[2];
    // Close-on-exec: programs this one starts later must not hold the line open after it ends.
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        *error = QString("no pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&files, lifeline[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    // Descriptors this process opened without close-on-exec are none of the script's business.
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(lifeline[0]);
    if (result != 0) {
        ::close(lifeline[1]);
        *error = "cannot start " + program + ": " + std::strerror(result);
        return false;
    }
    // The write end stays open, unused, until this process ends: that end is the message.
    return true;
}
