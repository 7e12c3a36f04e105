#pragma once
// The receiving side's record of one file being written.

#include "transfer/file_chunk_io.h"
#include "transfer/file_transfer_messages.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <memory>

namespace ostrel {

// Event thread only. Owns the file from its opening until `close` kept it or `discard` deleted
// it; destroyed before either, it deletes the file, so a transfer that is dropped for any reason
// leaves no partial file behind. The chunks are written on a worker, in order (FileChunkWriter);
// the owner keeps the object alive while `close` runs (it is a coroutine).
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

    // Queues the bytes of `chunk` from `offset` on for writing (shared, not copied). False, with
    // nothing queued, when they would pass the announced size, after a write failed (the file is
    // then incomplete: discard it) and once close or discard began.
    bool add(QByteArray chunk, qsizetype offset = 0);
    // False while more is queued than the writer takes at once: wait for room before the next chunk.
    bool hasRoom() const { return m_writer->hasRoom(); }
    QCoro::Task<void> waitForRoom() { return m_writer->waitForRoom(); }
    // Writes what is queued and closes the file; true when exactly the announced size arrived and
    // all of it was written. A false result leaves the file for `discard` (or the destructor) to
    // delete; a discard while this waits makes it false.
    QCoro::Task<bool> close();
    // Drops what is queued, closes the file and deletes it. Only the first call acts, and none
    // after close kept the file.
    void discard();

private:
    RemoteFileOffer m_offer;
    QString m_path;
    std::unique_ptr<FileChunkWriter> m_writer;
    qint64 m_received = 0;
    bool m_kept = false;
    bool m_discarded = false;
};

} // namespace ostrel
