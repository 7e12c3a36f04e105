/*
 * Checks that a list of mount points is reduced to one user's drive roots in a fixed order, and
 * that the list for the running system begins with the root.
 */
#include "platform/file_services.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(FileServicesTest, DriveRootsAreTheRootThenVolumesUnderEachMediaFolderInOrder) {
    const QStringList mounts{QStringLiteral("/"),
                             QStringLiteral("/mnt/datos"),
                             QStringLiteral("/run/media/ana/USB"),
                             QStringLiteral("/media/ana/Zeta"),
                             QStringLiteral("/media/ana/Alfa/"),
                             QStringLiteral("/media/ana/Alfa/inner"), // inside another volume
                             QStringLiteral("/media/otro/Ajeno"),     // another user's
                             QStringLiteral("/home"),
                             QStringLiteral("/mnt")};
    // "/media/ana/Alfa/" comes back without its trailing slash and ahead of Zeta, which precedes
    // it in the input; "/home" and "/mnt" itself are left out.
    EXPECT_EQ(driveRootsAmong(mounts, QStringLiteral("ana")),
              (QStringList{QStringLiteral("/"), QStringLiteral("/media/ana/Alfa"), QStringLiteral("/media/ana/Zeta"),
                           QStringLiteral("/run/media/ana/USB"), QStringLiteral("/mnt/datos")}));
    // Without a user name only /mnt is looked at.
    EXPECT_EQ(driveRootsAmong(mounts, QString()), (QStringList{QStringLiteral("/"), QStringLiteral("/mnt/datos")}));
    // The rest depends on the machine, so only the first entry is checked.
    EXPECT_EQ(driveRoots().front(), QStringLiteral("/"));
}

} // namespace
} // namespace ostrel
