#include "platform/file_services.h"

#include "platform/paths.h"

#include <QDir>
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

QStringList driveRoots() {
    QStringList mountPoints;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) mountPoints << volume.rootPath();
    return driveRootsAmong(mountPoints, userName());
}

} // namespace ostrel
