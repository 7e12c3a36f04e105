#include "platform/private_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <sys/stat.h>

namespace ostrel {

namespace {

constexpr QFileDevice::Permissions kOwnerReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr mode_t kGroupAndOther = 077;

// Removes group and other rights; a folder also keeps (or gets) full owner rights so that its
// owner can still enter it. Never follows a symbolic link.
bool tighten(const QByteArray &path) {
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) return errno == ENOENT;
    if (S_ISLNK(info.st_mode)) return true;
    mode_t wanted = info.st_mode & 07777 & ~kGroupAndOther;
    if (S_ISDIR(info.st_mode)) wanted |= S_IRWXU;
    if ((info.st_mode & 07777) == wanted) return true;
    return ::chmod(path.constData(), wanted) == 0;
}

} // namespace

bool ensurePrivateFolder(const QString &folder) {
    if (folder.isEmpty()) return false;
    const QByteArray path = QFile::encodeName(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    struct stat info {};
    if (::stat(path.constData(), &info) != 0) {
        if (errno != ENOENT) return false;
        if (!QDir().mkpath(QFileInfo(QFile::decodeName(path)).absolutePath())) return false;
        // Created 0700 from the start (the umask can only take rights away), so there is no
        // moment at which another user could enter it.
        if (::mkdir(path.constData(), S_IRWXU) != 0 && errno != EEXIST) return false;
        if (::stat(path.constData(), &info) != 0) return false;
    }
    if (!S_ISDIR(info.st_mode)) return false;
    if ((info.st_mode & 0777) != S_IRWXU) {
        // Failing here (a folder of another user) is tolerated: every file is made 0600 anyway.
        ::chmod(path.constData(), S_IRWXU);
    }
    return true;
}

int tightenPrivateTree(const QString &folder) {
    const QFileInfo root(folder);
    if (!root.exists() && !root.isSymLink()) return 0;
    int failures = tighten(QFile::encodeName(root.absoluteFilePath())) ? 0 : 1;
    if (root.isSymLink() || !root.isDir()) return failures;
    QDirIterator entries(root.absoluteFilePath(),
                         QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        if (!tighten(QFile::encodeName(entries.next()))) ++failures;
    }
    return failures;
}

bool openPrivate(QSaveFile &file) {
    if (!file.open(QIODevice::WriteOnly)) return false;
    // QSaveFile creates its temporary file under the umask, or with the mode of the file it
    // replaces: both can be wider than the owner's.
    // An uncommitted QSaveFile removes its temporary file when destroyed.
    return file.setPermissions(kOwnerReadWrite);
}

bool openPrivate(QFile &file, QIODevice::OpenMode mode) {
    if (!file.open(mode, kOwnerReadWrite)) return false;
    if (!file.setPermissions(kOwnerReadWrite)) {
        file.close();
        return false;
    }
    return true;
}

} // namespace ostrel
