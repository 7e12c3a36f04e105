// The event thread's waits on timers and child processes.
#include "base/async.h"
#include "support/coro_test.h"

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <memory>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// A child that reads its standard input until it ends, then exits.
std::unique_ptr<QProcess> startReader() {
    auto process = std::make_unique<QProcess>();
    process->setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
    process->start(QStringLiteral("cmd.exe"), {QStringLiteral("/q")});
#else
    process->start(QStringLiteral("cat"), {});
#endif
    EXPECT_TRUE(process->waitForStarted(30000));
    return process;
}

TEST(AsyncWaits, SleepForSuspendsAtLeastThatLongAndAZeroSleepStillYields) {
    QElapsedTimer clock;
    clock.start();
    runTask(sleepFor(60ms));
    EXPECT_GE(clock.elapsed(), 55);

    // Even a zero sleep suspends: the caller goes on only from the event loop.
    bool resumed = false;
    // (The flag goes in as a parameter: a coroutine lambda's captures die with the lambda.)
    auto yielding = [](bool &flag) -> QCoro::Task<void> {
        co_await sleepFor(0ms);
        flag = true;
    }(resumed);
    EXPECT_FALSE(resumed);
    runTask(std::move(yielding));
    EXPECT_TRUE(resumed);
}

TEST(AsyncWaits, BytesWrittenThenFinishedWithLimitsAndAVanishedProcess) {
    auto process = startReader();
    QPointer<QProcess> pointer(process.get());
    EXPECT_TRUE(runTask(waitForBytesWritten(pointer, 5s))) << "nothing pending";
    process->write(QByteArray(256 * 1024, ' '));
    EXPECT_TRUE(runTask(waitForBytesWritten(pointer, 30s)));
    EXPECT_FALSE(runTask(waitForFinished(pointer, 100ms))) << "still reading";

#ifdef Q_OS_WIN
    process->write("exit\r\n");
#endif
    process->closeWriteChannel();
    EXPECT_TRUE(runTask(waitForFinished(pointer, 30s)));
    EXPECT_TRUE(runTask(waitForFinished(pointer, 0ms))) << "not running any more";

    // A process object destroyed while waited on ends the wait with false.
    auto second = startReader();
    QPointer<QProcess> secondPointer(second.get());
    QProcess *raw = second.release();
    QTimer::singleShot(50ms, [raw] {
        raw->kill();
        raw->waitForFinished(10000);
        delete raw;
    });
    EXPECT_FALSE(runTask(waitForFinished(secondPointer, 30s)));
    EXPECT_FALSE(runTask(waitForBytesWritten(secondPointer, 1s)));
}

} // namespace
} // namespace ostrel
