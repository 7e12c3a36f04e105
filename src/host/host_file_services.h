#pragma once
// What the host's file services read from its file system for the viewer's file manager.

#include "transfer/file_transfer_messages.h"

#include <QString>

namespace ostrel {

// The listing a directory request gets. The drive-list marker lists the drive roots (each as a
// folder of length 0 named by its root); an empty path lists the user's profile folder. Members
// are folders first, then by name ignoring case; a member whose status cannot be read (a broken
// link) is left out, and a folder that cannot be listed gives no entries. The listing's path is
// the folder actually listed.
RemoteDirectoryListing hostDirectoryListing(const QString &requestedPath);

// Whether `name` may name a new folder: non-empty and unchanged by safeFileName (no separators,
// no replaced characters, no white space at either end, not "." or "..").
bool isValidNewFolderName(const QString &name);

} // namespace ostrel
