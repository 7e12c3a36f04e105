/*
 * Answers a directory request with a sorted listing and checks names for new folders. A request
 * for the drive list returns early, in the order driveRoots gives; other paths are read unsorted,
 * filtered, keyed and then sorted here.
 */
#include "host/host_file_services.h"

#include "platform/file_services.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace ostrel {

RemoteDirectoryListing hostDirectoryListing(const QString &requestedPath) {
    RemoteDirectoryListing listing;
    if (requestedPath == kDriveListMarker) {
        listing.path = requestedPath;
        for (const QString &root : driveRoots()) {
            if (QFileInfo(root).isDir()) listing.entries.push_back({root, root, true, 0});
        }
        return listing;
    }
    listing.path = requestedPath.isEmpty() ? listingHomeFolder() : requestedPath;

    // Links are listed as members and not followed into; each member's status follows its link.
    const QFileInfoList members =
        QDir(listing.path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                         QDir::NoSort);
    // Holds the lowercased name beside its entry, so it is computed once per member and not in
    // each comparison.
    struct Keyed {
        QString key;
        RemoteDirectoryEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(std::size_t(members.size()));
    for (const QFileInfo &member : members) {
        if (!member.exists()) continue; // a broken link: no status to report
        const QString name = member.fileName();
        if (name.isEmpty()) continue;
        const bool folder = member.isDir();
        // Only regular files report their size; other members get 0.
        keyed.push_back({name.toLower(),
                         {name, member.absoluteFilePath(), folder, member.isFile() ? member.size() : 0}});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        // Folders win before names count: b.txt, Docs and A.txt become Docs, A.txt, b.txt. Names
        // that differ only in case compare equal, and std::sort leaves their order unspecified.
        if (a.entry.isDirectory != b.entry.isDirectory) return a.entry.isDirectory;
        return a.key < b.key;
    });
    listing.entries.reserve(keyed.size());
    for (Keyed &k : keyed) listing.entries.push_back(std::move(k.entry));
    return listing;
}

bool isValidNewFolderName(const QString &name) { return !name.isEmpty() && safeFileName(name) == name; }

} // namespace ostrel
