#include "platform/file_lock.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace ostrel {
namespace {

using Status = ExclusiveFileLock::Status;

TEST(ExclusiveFileLock, OneHolderAtATimeUntilReleased) {
    QTemporaryDir folder;
    const QString path = folder.filePath("ostreldesk.lock");

    auto first = ExclusiveFileLock::tryAcquire(path);
    EXPECT_EQ(first.status(), Status::acquired);
    EXPECT_TRUE(QFile::exists(path));

    // Any second open of the file is refused, even from the same process.
    auto second = ExclusiveFileLock::tryAcquire(path);
    EXPECT_EQ(second.status(), Status::heldElsewhere);
    EXPECT_FALSE(second.isHeld());

    // Moving keeps the lock; releasing the new owner frees it.
    ExclusiveFileLock moved = std::move(first);
    EXPECT_TRUE(moved.isHeld());
    EXPECT_FALSE(first.isHeld());
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(path).status(), Status::heldElsewhere);
    moved.release();
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(path).status(), Status::acquired);
}

TEST(ExclusiveFileLock, NeverTruncatesTheFile) {
    QTemporaryDir folder;
    const QString path = folder.filePath("session.lock");
    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("kept");
    existing.close();

    auto lock = ExclusiveFileLock::tryAcquire(path);
    ASSERT_TRUE(lock.isHeld());
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), "kept");
}

TEST(ExclusiveFileLock, MissingFolderIsUnavailableWithTheReason) {
    QTemporaryDir folder;
    auto lock = ExclusiveFileLock::tryAcquire(folder.filePath("missing/ostreldesk.lock"));
    EXPECT_EQ(lock.status(), Status::unavailable);
    EXPECT_FALSE(lock.errorText().isEmpty());
}

TEST(ExclusiveFileLock, ChildProcessesDoNotInheritTheLock) {
    QTemporaryDir folder;
    const QString path = folder.filePath("ostreldesk.lock");
    auto lock = ExclusiveFileLock::tryAcquire(path);
    ASSERT_TRUE(lock.isHeld());

    // A child started while the lock is held outlives the holder's release.
    // A child that lives until it is killed: it waits for standard input, which never comes.
    QProcess child;
#ifdef Q_OS_WIN
    child.start("cmd.exe", {});
#else
    child.start("sleep", {"30"});
#endif
    ASSERT_TRUE(child.waitForStarted());
    lock.release();
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(path).status(), Status::acquired);
    child.kill();
    child.waitForFinished();
}

} // namespace
} // namespace ostrel
