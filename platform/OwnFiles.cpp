/*
 * Creates, copies and checks files through POSIX calls. CreateNewFile is the one place that
 * creates a file; WriteNewFile and CopyIntoNewFile build on it and put the reason for a failure in
 * error. PrivateTempDir and WriteToPipe open first and then examine the descriptor, so the check
 * and the use concern the same object, while UserMayReplace judges by path. The reasons come from
 * errno, which has to be read before another call changes it.
 */
#include "OwnFiles.h"

#include "SystemInfo.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString ErrorText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// O_EXCL makes a name that is already taken fail with EEXIST, so the caller never writes into a
// file it did not make. The process umask still trims mode: 0666 under umask 022 gives 0644.
int CreateNewFile(const QString& path, int mode) {
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool WriteNewFile(const QString& path, const QByteArray& content, int mode, QString* error) {
    const int fd = CreateNewFile(path, mode);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + ErrorText();
        return false;
    }
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
        *error = "cannot write " + path + ": " + ErrorText();
    return written && closed;
}

bool WriteToPipe(const QByteArray& path, const QByteArray& content) {
    // Without a reader the open fails at once rather than waiting for one.
    const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    // The type test stands before the write in the && chain, so a regular file at that path is
    // left unwritten.
    const bool written = ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) &&
                         ::write(fd, content.constData(), size_t(content.size())) == ssize_t(content.size());
    ::close(fd);
    return written;
}

QString PrivateTempDir(QString* error) {
    const QString temp = GetTempDir();
    if (temp.isEmpty()) {
        *error = "no temporary folder";
        return {};
    }
    const QString dir = temp + QString("freightdesk-%1").arg(::geteuid());
    const QByteArray name = QFile::encodeName(dir);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + ErrorText();
        return {};
    }
    // Opened without following a link, so the checks and the mode change hit the folder itself.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        *error = dir + " is no folder of its own: " + ErrorText();
        if (fd >= 0)
            ::close(fd);
        return {};
    }
    QString refusal;
    // Ownership is tested first, so only this user's folder has its mode changed. For mode 0755,
    // 0755 & 077 is 055 and fchmod runs; for 0700 it is 0 and the folder stays as it is.
    if (info.st_uid != ::geteuid())
        refusal = dir + " belongs to another user";
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
        refusal = "cannot close " + dir + " to other users: " + ErrorText();
    ::close(fd);
    if (!refusal.isEmpty()) {
        *error = refusal;
        return {};
    }
    return dir + '/';
}

bool UserMayReplace(const QString& path, QString* reason) {
    const QFileInfo file(path);
    const QByteArray folder = QFile::encodeName(file.absolutePath());
    struct stat fileInfo {
    }, folderInfo{};
    if (::stat(QFile::encodeName(file.absoluteFilePath()).constData(), &fileInfo) != 0 ||
        ::stat(folder.constData(), &folderInfo) != 0) {
        *reason = path + " cannot be examined: " + ErrorText();
        return false;
    }
    const uid_t user = ::geteuid();
    if (fileInfo.st_uid != user || folderInfo.st_uid != user || ::access(folder.constData(), W_OK) != 0) {
        *reason = path + " belongs to the system's installation, not to this user";
        return false;
    }
    // Where others may add and rename files, they could swap the new program on its way in.
    if ((folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *reason = "others may change the folder of " + path;
        return false;
    }
    return true;
}

bool CopyIntoNewFile(const QString& from, const QString& to, int mode, QString* error) {
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the fstat below then
    // turns away whatever is not a regular file.
    const int source = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (source < 0 || ::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = from + " is no regular file" + (source < 0 ? ": " + QString::fromLocal8Bit(std::strerror(errno)) : "");
        if (source >= 0)
            ::close(source);
        return false;
    }
    const int target = CreateNewFile(to, mode);
    bool copied = target >= 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    // got starts at 1 only to enter the loop; a 0 from read means the end of the file and leaves
    // copied true. The inner loop goes on after a short write: if 600 of 1000 bytes go out, the
    // next write starts at 600 with 400 left.
    for (ssize_t got = 1; copied && got > 0;) {
        got = ::read(source, buffer.data(), size_t(buffer.size()));
        for (ssize_t written = 0, put = 0; got > 0 && written < got; written += put) {
            put = ::write(target, buffer.constData() + written, size_t(got - written));
            if (put < 0) {
                got = -1;
                break;
            }
        }
        copied = got >= 0;
    }
    const int failure = errno;
    ::close(source);
    if (target >= 0 && ::close(target) != 0 && copied)
        copied = false;
    // The target is removed only if this call created it. When CreateNewFile failed because the
    // name was taken, the file there is left alone.
    if (!copied) {
        *error = "cannot copy into " + to + ": " + QString::fromLocal8Bit(std::strerror(copied ? errno : failure));
        if (target >= 0)
            ::unlink(QFile::encodeName(to).constData());
    }
    return copied;
}
