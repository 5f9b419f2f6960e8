/*
 * Makes a file at its final size, then fills it by explicit offsets. Create closes its descriptor
 * again, so Open has to succeed before WriteAt; pwrite uses no shared file position, so writers on
 * several threads do not disturb each other.
 */
#include "BlockFile.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Opens a regular file for writing without following a link at its name.
int OpenForWriting(const QString& path, int extraFlags) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extraFlags, 0644);
    // The non-blocking open cannot hang on a pipe without a reader; anything that does open but is
    // no regular file is turned away here.
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

} // namespace

bool TBlockFile::Create(const QString& path, qint64 size) {
    int fd = OpenForWriting(path, O_CREAT | O_EXCL);
    // O_EXCL fails on an existing name, even a link, so that entry is unlinked and creation tried
    // once more.
    if (fd < 0 && errno == EEXIST && ::unlink(QFile::encodeName(path).constData()) == 0)
        fd = OpenForWriting(path, O_CREAT | O_EXCL);
    if (fd < 0)
        return false;
    const bool sized = size <= 0 || ::ftruncate(fd, off_t(size)) == 0;
    ::close(fd);
    return sized;
}

bool TBlockFile::Open(const QString& path) {
    Close();
    m_fd = OpenForWriting(path, 0);
    return m_fd >= 0;
}

void TBlockFile::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool TBlockFile::WriteAt(QByteArrayView bytes, qint64 offset) const {
    while (!bytes.isEmpty()) {
        const ssize_t n = ::pwrite(m_fd, bytes.data(), size_t(bytes.size()), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // After a short write the rest follows: with 4096 of 10000 bytes taken, 5904 remain for
        // offset + 4096.
        bytes = bytes.sliced(n);
        offset += n;
    }
    return true;
}

qint64 TBlockFile::FreeBytesBeside(const QString& path) {
    struct statvfs info {};
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::statvfs(folder.constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}
