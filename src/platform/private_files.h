#pragma once
// Per-user files that only their owner may open: folders 0700, files 0600, whatever the umask.
// The store holds protected passwords, pictures of remote desktops and a log of paths, so no other
// local user may read, or even list, any of it.

#include <QIODevice>
#include <QString>

class QFile;
class QSaveFile;

namespace ostrel {

// Creates `folder` with any missing parents and makes the folder itself 0700: created so, or
// tightened when it exists with wider modes. Parents created on the way keep the usual modes
// (they are the user's configuration folders, not ours). False when the folder cannot be created
// or the path is not a folder. A folder owned by someone else that cannot be tightened is left as
// it is: the files inside are still private.
bool ensurePrivateFolder(const QString &folder);

// Takes group and other rights away from `folder` and everything below it (folders keep their
// owner's rights plus 0700, files their owner's rights), for a store written by a version that
// did not restrict it. Symbolic links are neither followed nor changed. A missing folder is
// fine. Returns how many entries could not be tightened.
int tightenPrivateTree(const QString &folder);

// Opens `file` for writing and restricts the temporary file to 0600 before a byte is written,
// whatever the umask or the mode of a file it replaces. On failure nothing is left behind and
// the file's errorString() says why.
bool openPrivate(QSaveFile &file);

// Opens `file` with `mode` (which must write), creating it 0600 when missing and restricting an
// existing one to 0600 before anything is written.
bool openPrivate(QFile &file, QIODevice::OpenMode mode);

} // namespace ostrel
