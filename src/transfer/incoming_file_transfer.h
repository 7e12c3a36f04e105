#pragma once
// The receiving side's record of one file being written.

#include "transfer/file_transfer_messages.h"

#include <QByteArrayView>
#include <QFile>
#include <QString>

namespace ostrel {

// Event thread only. Owns the file from its opening until `close` kept it or `discard` deleted
// it; destroyed before either, it deletes the file, so a transfer that is dropped for any reason
// leaves no partial file behind.
class IncomingFileTransfer {
public:
    // Opens `path` (normally made by incomingFilePath) for writing, truncating it. Throws
    // OstrelError with a user-facing text when it cannot be opened; the file is then left as it
    // was (the caller deletes what it created).
    IncomingFileTransfer(RemoteFileOffer offer, QString path);
    ~IncomingFileTransfer();
    IncomingFileTransfer(const IncomingFileTransfer &) = delete;
    IncomingFileTransfer &operator=(const IncomingFileTransfer &) = delete;

    const RemoteFileOffer &offer() const noexcept { return m_offer; }
    const QString &path() const noexcept { return m_path; }
    qint64 bytesReceived() const noexcept { return m_received; }

    // Writes a chunk. False, with nothing written, when it would pass the announced size; false
    // too when the file system refuses the write (the file is then incomplete: discard it).
    bool add(QByteArrayView chunk);
    // Closes the file; true when exactly the announced size arrived and all of it was written.
    // A false result leaves the file for `discard` (or the destructor) to delete.
    bool close();
    // Closes the file and deletes it.
    void discard();

private:
    RemoteFileOffer m_offer;
    QString m_path;
    QFile m_file;
    qint64 m_received = 0;
    bool m_writeFailed = false;
    bool m_kept = false;
    bool m_discarded = false;
};

} // namespace ostrel
