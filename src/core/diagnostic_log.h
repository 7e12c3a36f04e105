#pragma once
// Best-effort per-user text log of the media and file-transfer paths, meant for support.

#include <QString>

#include <chrono>

namespace ostrel {

// Process-wide, any thread. Neither call ever throws or reports a failure: when the log cannot
// be written, nothing is written. Several processes append to the same file; each line goes out
// in one append, so lines never interleave, though their order between processes is undefined.
class DiagnosticLog {
public:
    // A log file above this size is deleted when the log is opened; there is no limit while a
    // process writes.
    static constexpr qint64 kMaximumSizeOnOpen = 512 * 1024;

    // Opens the log for this process: "direct-media.log" in the folder "logs" of the store
    // folder, created with its parents. Calling it again re-checks the size and keeps (or, when
    // the store folder has changed, re-forms) the file. When any step fails, logging is off.
    static void init() noexcept;

    // Appends "{local time} {message}\n" when the log is open (one open-append-close per line).
    static void log(const QString &message) noexcept;

    // The line prefix: local time as "2024-03-05T07:08:09.010", with three more digits of
    // microseconds ("…09.010011") when those are not zero.
    static QString formatTimestamp(std::chrono::system_clock::time_point time);

    DiagnosticLog() = delete;
};

} // namespace ostrel
