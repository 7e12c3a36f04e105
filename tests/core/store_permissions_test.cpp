// The per-user store written by the real stores and the log: every file 0600 in 0700 folders,
// under the usual umask, and also when an older version left the store open to other users.
#include "core/connection_history_store.h"
#include "core/device_preview_store.h"
#include "core/diagnostic_log.h"
#include "core/native_desktop_core.h"
#include "core/unattended_access_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ostrel {
namespace {

// Uses lstat, so a symbolic link is judged itself and not its target. A path that cannot be read
// yields 07777, which matches neither expected mode and fails the check. The mask keeps the set-id
// and sticky bits, so a stray one is noticed too.
mode_t modeOf(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 07777;
    return info.st_mode & 07777;
}

class StorePermissionsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Under this umask an ordinary new file would become 0644 and a folder 0755, so the test
        // passes only if the stores set tighter modes themselves.
        m_previousUmask = ::umask(022);
        m_previousAppData = qgetenv("APPDATA");
        // Must come before the default directory is asked for, so that the store lands in the
        // temporary folder and not in the real user's.
        qputenv("APPDATA", m_appData.path().toUtf8());
        m_core = NativeDesktopCore::tryLoad();
        ASSERT_NE(m_core, nullptr) << "the native core must be built beside the test";
        m_store = ConnectionHistoryStore::defaultDirectory();
    }
    void TearDown() override {
        qputenv("APPDATA", m_previousAppData);
        // Runs after APPDATA is restored and before the temporary folder is removed, which happens
        // when the members are destroyed.
        DiagnosticLog::init(); // back to a log of the restored environment
        ::umask(m_previousUmask);
    }
    // What a version without private files left behind: everything readable by all.
    void writeLooseStore() {
        for (const QString &folder : {m_store, m_store + "/previews", m_store + "/logs"}) {
            ASSERT_TRUE(QDir().mkpath(folder));
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        }
        for (const char *name : {"history.json", "unattended_access.json", "previews/123456789.png",
                                 "logs/direct-media.log"}) {
            QFile file(m_store + "/" + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("{}");
            file.close();
            ::chmod(QFile::encodeName(file.fileName()).constData(), 0644);
        }
    }

    QTemporaryDir m_appData;
    QByteArray m_previousAppData;
    mode_t m_previousUmask = 0;
    std::unique_ptr<NativeDesktopCore> m_core;
    QString m_store;
};

TEST_P(StorePermissionsTest, EveryStoreFileIs0600InA0700Folder) {
    // The loose files must be in place before any store writes, so that each one meets an existing
    // file and folder with open modes.
    if (GetParam()) writeLooseStore();
    auto protector = std::make_shared<NativeSecretProtector>(*m_core);
    ConnectionHistoryStore(m_store, protector).remember("123456789", "guardada", true);
    UnattendedAccessStore(m_store, protector).savePassword("111222333", "permanente");
    // Four bytes per pixel: 64 * 36 * 4 = 9216 bytes.
    const QByteArray pixels(64 * 36 * 4, char(0x7f));
    ASSERT_TRUE(DevicePreviewStore::writePreview("123456789", pixels, 64, 36, m_store));
    DiagnosticLog::init();
    DiagnosticLog::log("media test");

    QStringList seen;
    // The iterator yields only what lies below the folder, so the folder itself is checked apart.
    EXPECT_EQ(modeOf(m_store), 0700u);
    // Hidden and system entries are included, so a leftover temporary or dot file with open modes
    // would also fail.
    QDirIterator entries(m_store, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        seen << QDir(m_store).relativeFilePath(path);
        EXPECT_EQ(modeOf(path), entries.fileInfo().isDir() ? 0700u : 0600u) << path.toStdString();
    }
    // The loop above would pass on an empty folder; this makes sure that each store really wrote
    // its file.
    for (const char *expected : {"history.json", "unattended_access.json", "previews/123456789.png",
                                 "logs/direct-media.log"}) {
        EXPECT_TRUE(seen.contains(QString::fromLatin1(expected))) << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(FreshAndOlderStore, StorePermissionsTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "OlderLooseStore" : "FreshStore"; });

} // namespace
} // namespace ostrel
