// Private folders and files under a permissive umask, and the tightening of an older store.
#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

namespace ostrel {
namespace {

// The usual desktop umask (022), which left the store readable by everyone; restored afterwards.
class PrivateFilesTest : public ::testing::Test {
protected:
    // The umask belongs to the whole process. Under 022 a plain create gives 0644 files and 0755
    // folders, so the 0600 and 0700 expected below cannot come from the umask.
    void SetUp() override { m_previousUmask = ::umask(022); }
    void TearDown() override { ::umask(m_previousUmask); }

    // Reads the mode of the path itself, not of a link's target. A path that cannot be read gives
    // 07777, which no check expects, so a missing file fails the comparison.
    static mode_t modeOf(const QString &path) {
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 07777;
        return info.st_mode & 07777;
    }
    // Sets the mode with chmod after writing, because the umask would cut a creation mode of 0666
    // down to 0644. A failed ASSERT leaves only this helper; the calling test goes on.
    static void writeLoose(const QString &path, mode_t mode) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old");
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }

    QTemporaryDir m_root;
    mode_t m_previousUmask = 0;
};

TEST_F(PrivateFilesTest, FoldersAreCreatedOrTightenedTo0700) {
    const QString nested = m_root.filePath("config/OstrelDesk");
    ASSERT_TRUE(ensurePrivateFolder(nested));
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(m_root.filePath("config")), 0755u) << "a created parent is not ours";

    // chmod ignores the umask, so the folder really is 0775 when the next call finds it already
    // there and has to tighten it.
    ASSERT_EQ(::chmod(QFile::encodeName(nested).constData(), 0775), 0);
    ASSERT_TRUE(ensurePrivateFolder(nested));
    EXPECT_EQ(modeOf(nested), 0700u);

    writeLoose(m_root.filePath("plain-file"), 0600);
    // A path taken by a plain file is refused, and so is an empty path.
    EXPECT_FALSE(ensurePrivateFolder(m_root.filePath("plain-file")));
    EXPECT_FALSE(ensurePrivateFolder(QString()));
}

TEST_F(PrivateFilesTest, WrittenFilesAre0600WhetherNewOrReplacingALooseOne) {
    struct Case {
        const char *name;
        std::optional<mode_t> existing;
    } cases[] = {{"new.json", std::nullopt}, {"replaced.json", 0644}, {"open-to-all.json", 0666}};
    for (const auto &c : cases) {
        const QString path = m_root.filePath(c.name);
        if (c.existing) writeLoose(path, *c.existing);
        QSaveFile file(path);
        ASSERT_TRUE(openPrivate(file)) << c.name;
        // A named temporary file beside it is private before the first byte (Linux may also
        // give an unnamed one, which nobody else can open).
        const QStringList pending =
            QDir(m_root.path()).entryList({QString::fromLatin1(c.name) + ".*"}, QDir::Files | QDir::Hidden);
        // The list may be empty; then the mode after commit() is the only check.
        for (const QString &temporary : pending) EXPECT_EQ(modeOf(m_root.filePath(temporary)), 0600u) << c.name;
        file.write("{}");
        ASSERT_TRUE(file.commit()) << c.name;
        // commit() puts the newly written file in place of the old one, so the earlier 0644 or
        // 0666 must not show up again here.
        EXPECT_EQ(modeOf(path), 0600u) << c.name;
    }

    const QString log = m_root.filePath("direct-media.log");
    for (const std::optional<mode_t> existing : {std::optional<mode_t>(), std::optional<mode_t>(0644)}) {
        // Each pass starts without a log, so the first one tests creation and the second an
        // existing 0644 file.
        QFile::remove(log);
        if (existing) writeLoose(log, *existing);
        QFile file(log);
        // Appending opens an existing log in place instead of replacing it, so the rights of that
        // very file have to change.
        ASSERT_TRUE(openPrivate(file, QIODevice::WriteOnly | QIODevice::Append));
        file.write("line\n");
        file.close();
        EXPECT_EQ(modeOf(log), 0600u);
    }
}

TEST_F(PrivateFilesTest, AnOlderStoreIsTightenedWithoutFollowingLinks) {
    const QString store = m_root.filePath("OstrelDesk");
    ASSERT_TRUE(QDir().mkpath(store + "/previews"));
    ASSERT_TRUE(QDir().mkpath(store + "/logs"));
    ASSERT_TRUE(QDir().mkpath(m_root.filePath("elsewhere")));
    // The empty name stands for the store folder itself.
    for (const char *folder : {"", "/previews", "/logs"})
        ASSERT_EQ(::chmod(QFile::encodeName(store + folder).constData(), 0755), 0);
    const QStringList files = {store + "/history.json", store + "/unattended_access.json",
                               store + "/previews/123456789.png", store + "/logs/direct-media.log"};
    for (const QString &file : files) writeLoose(file, 0644);
    // Only the bits shared with 0600 may stay: 0444 becomes 0400, and the owner does not gain the
    // right to write.
    writeLoose(store + "/read-only.json", 0444);
    const QString outside = m_root.filePath("elsewhere/shared.txt");
    writeLoose(outside, 0644);
    // chmod follows links, so a walk that treated these two as ordinary entries would turn
    // shared.txt from 0644 into 0600 and "elsewhere" from 0755 into 0700.
    ASSERT_TRUE(QFile::link(outside, store + "/link.txt"));
    ASSERT_TRUE(QFile::link(m_root.filePath("elsewhere"), store + "/linked-folder"));

    EXPECT_EQ(tightenPrivateTree(store), 0);
    for (const char *folder : {"", "/previews", "/logs"}) EXPECT_EQ(modeOf(store + folder), 0700u) << folder;
    for (const QString &file : files) EXPECT_EQ(modeOf(file), 0600u) << file.toStdString();
    EXPECT_EQ(modeOf(store + "/read-only.json"), 0400u) << "rights are only taken away";
    EXPECT_EQ(modeOf(outside), 0644u) << "a link's target is not ours to change";
    EXPECT_EQ(modeOf(m_root.filePath("elsewhere")), 0755u);

    // A store that does not exist gives 0 as well.
    EXPECT_EQ(tightenPrivateTree(m_root.filePath("missing")), 0);
}

} // namespace
} // namespace ostrel
