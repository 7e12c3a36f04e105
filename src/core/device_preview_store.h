#pragma once
// Small PNG pictures of each remote device's screen, for the main window's history cards.

#include <QByteArray>
#include <QString>

namespace ostrel {

// Stateless. The session window saves, the main window only reads the file.
class DevicePreviewStore {
public:
    static constexpr int kMaximumWidth = 480;
    static constexpr int kMaximumHeight = 270;

    // "previews/{id}.png" in the store folder of `directory` (the history's folder by default).
    // No check of `id`, no file access.
    static QString fileFor(const QString &id);
    static QString fileFor(const QString &id, const QString &directory);

    // Scales and writes the preview on a pool thread and returns at once; never reports a
    // failure. `rgba` is the caller's own copy (4 bytes a pixel, no gaps between rows).
    static void saveRgba(const QString &id, QByteArray rgba, int width, int height);

    // The work of saveRgba, done now on the calling thread; true when a file was written.
    // Nothing happens for an ID that is not nine digits, an empty size or too few pixels.
    static bool writePreview(const QString &id, const QByteArray &rgba, int width, int height,
                             const QString &directory);

    // Waits for saves started by saveRgba (process end, tests).
    static void waitForPendingSaves();

    DevicePreviewStore() = delete;
};

} // namespace ostrel
