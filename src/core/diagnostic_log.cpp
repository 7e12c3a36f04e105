#include "core/diagnostic_log.h"

#include "platform/paths.h"
#include "platform/private_files.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <exception>
#include <mutex>
#include <optional>

namespace ostrel {

namespace {

std::mutex g_mutex;
std::optional<QString> g_logFile; // guarded by g_mutex; none while logging is off

std::optional<QString> openLogFile() {
    const QString store = storeFolder();
    const QString folder = joinPath(store, QStringLiteral("logs"));
    if (!ensurePrivateFolder(store) || !ensurePrivateFolder(folder)) return std::nullopt;
    const QString file = joinPath(folder, QStringLiteral("direct-media.log"));
    const QFileInfo info(file);
    if (info.exists() && info.size() > DiagnosticLog::kMaximumSizeOnOpen) {
        if (!QFile::remove(file)) return std::nullopt;
    }
    return file;
}

} // namespace

void DiagnosticLog::init() noexcept {
    // The log must never take its caller down; a failure of any kind (even an allocation) just
    // leaves logging off.
    try {
        auto file = openLogFile();
        std::lock_guard lock(g_mutex);
        g_logFile = std::move(file);
    } catch (const std::exception &) {
        std::lock_guard lock(g_mutex);
        g_logFile.reset();
    }
}

void DiagnosticLog::log(const QString &message) noexcept {
    try {
        std::optional<QString> path;
        {
            std::lock_guard lock(g_mutex);
            path = g_logFile;
        }
        if (!path) return;
        const QByteArray line =
            (formatTimestamp(std::chrono::system_clock::now()) + QLatin1Char(' ') + message +
             QLatin1Char('\n'))
                .toUtf8();
        QFile file(*path);
        // Unbuffered append: the whole line reaches the file in a single write, so lines from a
        // host-session and a session-window process never mix.
        if (!openPrivate(file, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return;
        file.write(line);
    } catch (const std::exception &) {
        // Best effort by contract: a line that cannot be formatted or written is dropped.
    }
}

QString DiagnosticLog::formatTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Floor division, so that instants before 1970 still split into milliseconds and a
    // non-negative microsecond remainder.
    qint64 milliseconds = sinceEpoch / 1000;
    qint64 microseconds = sinceEpoch % 1000;
    if (microseconds < 0) {
        microseconds += 1000;
        milliseconds -= 1;
    }
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::LocalTime);
    QString text = local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    if (microseconds != 0) text += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
    return text;
}

} // namespace ostrel
