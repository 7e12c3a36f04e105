#include "core/diagnostic_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel {
namespace {

// Points the store folder at a fresh temporary folder through APPDATA, restoring the
// environment afterwards.
class DiagnosticLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) {
            m_saved.emplace_back(name, qEnvironmentVariableIsSet(name)
                                           ? std::optional<QByteArray>(qgetenv(name))
                                           : std::nullopt);
        }
        qputenv("APPDATA", m_folder.path().toUtf8());
    }
    void TearDown() override {
        for (const auto &[name, value] : m_saved) {
            if (value) qputenv(name, *value);
            else qunsetenv(name);
        }
    }
    QString logPath(const QString &appData) const {
        return QDir(appData).filePath("OstrelDesk/logs/direct-media.log");
    }
    static QByteArray contents(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writeBytes(const QString &path, qint64 size) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(size, 'x')), size);
    }

    QTemporaryDir m_folder;

private:
    std::vector<std::pair<const char *, std::optional<QByteArray>>> m_saved;
};

TEST(DiagnosticLogTimestamp, LocalTimeWithMillisecondsAndMicrosecondsOnlyWhenNotZero) {
    const QDateTime local(QDate(2024, 3, 5), QTime(7, 8, 9, 10), Qt::LocalTime);
    const auto base = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(local.toMSecsSinceEpoch()));
    struct Case {
        std::chrono::microseconds offset;
        const char *text;
    };
    const Case cases[] = {
        {std::chrono::microseconds(0), "2024-03-05T07:08:09.010"},
        {std::chrono::microseconds(11), "2024-03-05T07:08:09.010011"},
        {std::chrono::microseconds(990), "2024-03-05T07:08:09.010990"},
        {std::chrono::microseconds(1000), "2024-03-05T07:08:09.011"},
    };
    for (const auto &c : cases) EXPECT_EQ(DiagnosticLog::formatTimestamp(base + c.offset), c.text);
}

TEST_F(DiagnosticLogTest, AppendsOneTimestampedLinePerMessage) {
    DiagnosticLog::init();
    DiagnosticLog::log("host direct attached relay=true");
    DiagnosticLog::log(QString::fromUtf8("viewer file offer id=7 name=año.txt destination=/tmp"));

    const QStringList lines = QString::fromUtf8(contents(logPath(m_folder.path()))).split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[2], "");
    const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? )");
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(" host direct attached relay=true"));
    EXPECT_TRUE(lines[1].endsWith(QString::fromUtf8(" viewer file offer id=7 name=año.txt destination=/tmp")));
}

TEST_F(DiagnosticLogTest, WithoutAppDataTheLogGoesToTheConfigurationFolderOrTheCurrentDirectory) {
    qunsetenv("APPDATA");
    qputenv("XDG_CONFIG_HOME", m_folder.filePath("config").toUtf8());
    DiagnosticLog::init();
    DiagnosticLog::log("to the configuration folder");
    EXPECT_TRUE(contents(logPath(m_folder.filePath("config"))).contains("to the configuration folder"));

    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("HOME");
    QTemporaryDir current;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(current.path()));
    DiagnosticLog::init();
    DiagnosticLog::log("to the current directory");
    QDir::setCurrent(previous);
    EXPECT_TRUE(contents(logPath(current.path())).contains("to the current directory"));
}

TEST_F(DiagnosticLogTest, AnOversizedLogIsDeletedWhenOpened) {
    const QString path = logPath(m_folder.path());
    writeBytes(path, 600000);
    DiagnosticLog::init();
    EXPECT_FALSE(QFile::exists(path));
    DiagnosticLog::log("fresh start");
    EXPECT_TRUE(contents(path).startsWith(QDateTime::currentDateTime().toString("yyyy").toUtf8()));

    // Exactly at the limit the file stays and is appended to.
    writeBytes(path, DiagnosticLog::kMaximumSizeOnOpen);
    DiagnosticLog::init();
    DiagnosticLog::log("appended");
    const QByteArray kept = contents(path);
    EXPECT_GT(kept.size(), DiagnosticLog::kMaximumSizeOnOpen);
    EXPECT_TRUE(kept.startsWith(QByteArray(100, 'x')));
    EXPECT_TRUE(kept.endsWith(" appended\n"));
}

TEST_F(DiagnosticLogTest, AFolderThatCannotBeCreatedTurnsLoggingOffQuietly) {
    DiagnosticLog::init();
    DiagnosticLog::log("before");
    const QByteArray before = contents(logPath(m_folder.path()));

    // A regular file where the store folder should be: nothing can be created under it.
    QFile blocker(m_folder.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("APPDATA", m_folder.filePath("blocked").toUtf8());
    DiagnosticLog::init();
    DiagnosticLog::log("dropped");

    EXPECT_EQ(contents(logPath(m_folder.path())), before); // the earlier file is not used any more
    EXPECT_FALSE(QFile::exists(logPath(m_folder.filePath("blocked"))));
}

TEST_F(DiagnosticLogTest, LinesFromConcurrentWritersNeverMix) {
    DiagnosticLog::init();
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                DiagnosticLog::log(QStringLiteral("media writer=%1 line=%2 %3").arg(t).arg(i).arg(QString(300, 'p')));
        });
    }
    for (auto &writer : writers) writer.join();

    const QList<QByteArray> lines = contents(logPath(m_folder.path())).split('\n');
    ASSERT_EQ(lines.size(), kThreads * kLines + 1);
    const QRegularExpression whole(R"(^\S+ media writer=\d line=\d+ p{300}$)");
    for (int i = 0; i < kThreads * kLines; ++i)
        ASSERT_TRUE(whole.match(QString::fromUtf8(lines[i])).hasMatch()) << lines[i].constData();
}

} // namespace
} // namespace ostrel
