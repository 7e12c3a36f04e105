#pragma once
// The file-system facts that the file services need beyond plain files: which home folder
// receives files, which folder an empty listing request means, and the drive roots.

#include <QString>
#include <QStringList>

namespace ostrel {

// The home folder of received files: USERPROFILE when that variable exists, even empty (an empty
// one means "no home folder", not "try HOME"), else HOME. Empty when there is none.
QString receivingHomeFolder();

// The folder an empty listing request means: the user's profile folder (USERPROFILE, else HOME),
// else the process's current folder.
QString listingHomeFolder();

// The roots a file manager offers as drives: on Windows each drive letter whose root exists as a
// folder, from "A:\" to "Z:\"; elsewhere "/" followed by each mounted volume under
// /media/$USER, /run/media/$USER and /mnt, in that order (by name within each).
QStringList driveRoots();

// The same rule over a given list of mount points and user name (the pure part of driveRoots).
QStringList driveRootsAmong(const QStringList &mountPoints, const QString &user);

} // namespace ostrel
