/*
 * Turns a raw RGBA picture of a remote screen into a small PNG stored under the device's ID.
 * saveRgba fixes the target folder and queues the work on a one-thread pool, where writePreview
 * checks, scales, encodes and writes. waitForPendingSaves drains that pool, the only state the
 * calls share.
 */
#include "core/device_preview_store.h"

#include "core/connection_history_store.h"
#include "core/local_identity.h"
#include "platform/paths.h"
#include "platform/private_files.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

QThreadPool &previewPool()
{
    // One thread: saves of the same device must land in the order they were started.
    static QThreadPool *pool = [] {
        // The pool is never deleted, so process end does not wait for queued saves by itself;
        // waitForPendingSaves has to be called for that.
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

} // namespace

QString DevicePreviewStore::fileFor(const QString &id)
{
    return fileFor(id, ConnectionHistoryStore::defaultDirectory());
}

QString DevicePreviewStore::fileFor(const QString &id, const QString &directory)
{
    return joinPath(joinPath(directory, QStringLiteral("previews")), id + QStringLiteral(".png"));
}

void DevicePreviewStore::saveRgba(const QString &id, QByteArray rgba, int width, int height)
{
    // The folder is fixed now, on the caller's thread, where the environment was read.
    const QString directory = ConnectionHistoryStore::defaultDirectory();
    previewPool().start([id, rgba = std::move(rgba), width, height, directory] {
        writePreview(id, rgba, width, height, directory);
    });
}

void DevicePreviewStore::waitForPendingSaves()
{
    previewPool().waitForDone();
}

bool DevicePreviewStore::writePreview(const QString &id, const QByteArray &rgba, int width, int height,
                                      const QString &directory)
{
    if (!isDeviceId(id) || width < 1 || height < 1)
        return false;
    // Widening to qint64 before multiplying keeps large sizes from overflowing int. A 1920x1080
    // picture needs 8294400 bytes; extra bytes are ignored.
    if (rgba.size() < qint64(width) * height * 4)
        return false;
    // The image borrows the bytes without copying them, so rgba must stay alive until drawing is
    // done.
    const QImage source(reinterpret_cast<const uchar *>(rgba.constData()), width, height, width * 4,
                        QImage::Format_RGBA8888);
    const int targetWidth = std::clamp(width, 1, kMaximumWidth);
    // 1920x1080 gives 480x270, while a picture 300 pixels wide keeps its width. The lower limit
    // serves flat pictures: 4000x2 yields 0.24, which rounds to 0 and is raised to 1.
    const double exactHeight = double(height) * targetWidth / width;
    const int targetHeight = std::clamp(int(std::round(exactHeight)), 1, kMaximumHeight);

    QImage scaled(targetWidth, targetHeight, QImage::Format_RGBA8888);
    scaled.fill(Qt::transparent);
    {
        QPainter painter(&scaled);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(0, 0, targetWidth, targetHeight), source, QRectF(0, 0, width, height));
    }
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!scaled.save(&buffer, "PNG"))
            return false;
    }
    if (png.isEmpty())
        return false;
    const QString path = fileFor(id, directory);
    if (!ensurePrivateFolder(directory) || !ensurePrivateFolder(QFileInfo(path).absolutePath()))
        return false;
    // Any return before commit discards the temporary file, so an earlier preview of the device
    // stays as it was.
    QSaveFile file(path);
    if (!openPrivate(file) || file.write(png) != png.size())
        return false;
    // QSaveFile renames only after the bytes reached the file; commit flushes them.
    return file.commit();
}

} // namespace ostrel
