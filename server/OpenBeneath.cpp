/*
 * Opens the named file read-only with one openat2 call where the system allows it, else with
 * WalkBeneath, which holds one folder descriptor at a time and opens the next part relative to it.
 * The caller owns the descriptor returned and must close it.
 */
#include "OpenBeneath.h"

#include <QList>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Part by part: every folder and the file itself opened without following a link.
int WalkBeneath(int folder, const QByteArray& relative) {
    const QList<QByteArray> parts = relative.split('/');
    int at = ::dup(folder);
    for (qsizetype i = 0; at >= 0 && i < parts.size(); ++i) {
        const QByteArray& part = parts[i];
        if (part.isEmpty() || part == "." || part == "..") {
            ::close(at);
            errno = EXDEV;
            return -1;
        }
        const bool last = i + 1 == parts.size();
        const int next =
            ::openat(at, part.constData(), (last ? kReadFlags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW);
        // close may change errno, and the caller needs the reason openat gave.
        const int failure = errno;
        ::close(at);
        errno = failure;
        at = next;
    }
    return at;
}

} // namespace

int OpenBeneath(int folder, const QByteArray& relative, bool withOpenat2) {
    if (relative.isEmpty() || relative.startsWith('/')) {
        errno = EXDEV;
        return -1;
    }
    if (withOpenat2) {
        open_how how{};
        how.flags = kReadFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const int fd = int(::syscall(SYS_openat2, folder, relative.constData(), &how, sizeof how));
        // Other errors, such as ENOENT, are the final answer: the walk is not tried after them.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
    }
    return WalkBeneath(folder, relative);
}
