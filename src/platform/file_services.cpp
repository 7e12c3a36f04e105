#include "platform/file_services.h"

#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

namespace ostrel {

QString receivingHomeFolder() {
    if (qEnvironmentVariableIsSet("USERPROFILE")) return qEnvironmentVariable("USERPROFILE");
    return qEnvironmentVariable("HOME");
}

QString listingHomeFolder() {
    QString folder = userProfileFolder();
    if (folder.isEmpty()) folder = QDir::currentPath();
    return folder;
}

QStringList driveRootsAmong(const QStringList &mountPoints, const QString &user) {
    QStringList roots{QStringLiteral("/")};
    QStringList parents;
    if (!user.isEmpty() && !user.contains(u'/')) {
        parents << QStringLiteral("/media/") + user << QStringLiteral("/run/media/") + user;
    }
    parents << QStringLiteral("/mnt");
    for (const QString &parent : parents) {
        QStringList below;
        for (const QString &mount : mountPoints) {
            const QString clean = QDir::cleanPath(mount);
            // Direct members only: a volume mounted inside another volume is reached through it.
            if (clean.startsWith(parent + u'/') && !clean.mid(parent.size() + 1).contains(u'/') &&
                !below.contains(clean))
                below << clean;
        }
        std::sort(below.begin(), below.end());
        roots << below;
    }
    return roots;
}

#ifdef Q_OS_WIN

// The letters A to Z in order, each root that exists as a folder (a card reader or an optical
// drive without a medium has a letter but no folder).
QStringList driveRoots() {
    QStringList roots;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const QString root = QString(QLatin1Char(letter)) + QStringLiteral(":\\");
        if (QFileInfo(root).isDir()) roots << root;
    }
    return roots;
}

#else

QStringList driveRoots() {
    QStringList mountPoints;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) mountPoints << volume.rootPath();
    return driveRootsAmong(mountPoints, userName());
}

#endif

} // namespace ostrel
