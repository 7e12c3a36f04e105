#pragma once
// A file's chunks read and written on a thread of their own, in order, through a bounded queue.
//
// The event thread of either side also decrypts the channel, decodes video and carries input;
// a write into the page cache costs about as much as decrypting the chunk, and once a few hundred
// megabytes are dirty the kernel makes the writer wait for write-back for milliseconds at a time.
// With the disk on a worker, the event thread only hands buffers over (shared, never copied).

#include "base/async.h"

#include <QByteArray>
#include <QCoroTask>
#include <QFile>
#include <QMetaObject>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

// A worker's wake-up for a coroutine that waits on the event thread: posted only while one
// waits, at most one under way. Made on the event thread; its state is guarded by its owner's
// lock, which every call holds. A wake-up still pending when it is destroyed is dropped (Qt drops
// a destroyed object's posted calls), so its owner destroys it after its worker ended.
class EventThreadWake {
public:
    // Event thread, before it suspends.
    void expect() noexcept { m_expected = true; }
    // Runs `wake` on the event thread at its next turn, when a wait is expected and no wake-up
    // is under way. `wake` takes the lock and calls `delivered` first.
    template <typename Wake>
    void post(Wake wake) {
        if (!m_expected || m_posted) return;
        m_posted = true;
        QMetaObject::invokeMethod(m_context.get(), std::move(wake), Qt::QueuedConnection);
    }
    void delivered() noexcept { m_expected = m_posted = false; }

private:
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    bool m_expected = false;
    bool m_posted = false;
};

// Writes queued bytes to one open file in the order they were queued. Event thread only (the
// thread that made it); its worker is the only one to touch the file until finish or abandon.
class FileChunkWriter {
public:
    // Bytes queued past which `hasRoom` is false: the receiver then stops reading the channel
    // until the disk caught up, so the peer is held back by the transport's own flow control.
    static constexpr qint64 kQueueLimit = 4 << 20;
    // Bytes the worker writes with one system call, and what a sleeping worker is woken for.
    static constexpr qint64 kWriteBatchBytes = 256 * 1024;

    // `file` is open for writing, positioned where the first byte goes.
    explicit FileChunkWriter(std::unique_ptr<QFile> file, qint64 queueLimit = kQueueLimit);
    // Abandons the file when neither finish nor abandon ran to its end.
    ~FileChunkWriter();
    FileChunkWriter(const FileChunkWriter &) = delete;
    FileChunkWriter &operator=(const FileChunkWriter &) = delete;

    // Queues `data` from `offset` on. False, queuing nothing, once a write has failed and after
    // finish or abandon began.
    bool write(QByteArray data, qsizetype offset = 0);
    bool hasRoom() const;
    // Until the queue is below its limit (at once when it is), a write failed, or the writer was
    // abandoned.
    QCoro::Task<void> waitForRoom();
    // Writes what is queued, flushes and closes the file: true when every byte reached the file
    // and closing succeeded. False, too, when abandon ends the wait.
    QCoro::Task<bool> finish();
    // Drops what is queued and waits for the one write under way; the file is closed when this
    // returns and nothing more is written. A finish that waits completes with false.
    void abandon();

private:
    struct Piece {
        QByteArray data;
        qsizetype offset;
    };
    void _run();
    // On the worker: false when the file refused a byte of it.
    bool _writeAll(const std::vector<Piece> &batch);
    // With the lock held.
    bool _hasRoomLocked() const { return m_queuedBytes < m_queueLimit || m_failed || m_abandoned || m_done; }
    // With the lock held: wakes a waiting finish or waitForRoom.
    void _notifyLocked();

    std::unique_ptr<QFile> m_file;
    const qint64 m_queueLimit;
    // Destroyed after the worker ended (abandon joins it).
    EventThreadWake m_wake;

    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<Piece> m_queue;
    qint64 m_queuedBytes = 0;
    bool m_finishing = false;
    bool m_abandoned = false;
    bool m_failed = false;
    bool m_done = false;          // the worker closed the file
    bool m_workerSleeps = false;
    bool m_closedWhole = false;

    SingleWaiter m_roomWaiter;
    SingleWaiter m_doneWaiter;
    std::thread m_worker;
};

// Reads a file ahead on a worker into a bounded queue of pieces, each made of a fixed header
// followed by up to `pieceSize` bytes of the file, ready to be sent as they are. Event thread
// only (the thread that made it).
class FileChunkReader {
public:
    // Pieces read ahead; their memory is all a reader holds.
    static constexpr int kQueuedPieces = 64;
    // Pieces read with one system call.
    static constexpr int kReadBatch = 16;

    struct Piece {
        enum class Kind { data, end, error };
        Kind kind = Kind::end;
        QByteArray bytes; // header + content, for data
    };

    // Reads at most `length` bytes of `file` (open for reading, at its start): a file that grew
    // meanwhile yields no more than that; one that shrank ends early.
    FileChunkReader(std::unique_ptr<QFile> file, qint64 length, qsizetype pieceSize, QByteArray header);
    // Stops the worker (it finishes the read under way) and closes the file.
    ~FileChunkReader();
    FileChunkReader(const FileChunkReader &) = delete;
    FileChunkReader &operator=(const FileChunkReader &) = delete;

    // The next piece in file order; `end` after the last one (or early, at a short file), `error`
    // when the file could not be read. After end or error, always the same.
    QCoro::Task<Piece> next();

private:
    void _run();
    // On the worker: the bytes read into the pieces' content, in order; -1 on a read error.
    qint64 _readInto(std::vector<QByteArray> &batch);
    bool _takeLocked(Piece &piece);
    // On the worker, with the lock held: wakes `next` when it waits.
    void _notifyLocked();

    std::unique_ptr<QFile> m_file;
    const qint64 m_length;
    const qsizetype m_pieceSize;
    const QByteArray m_header;
    EventThreadWake m_wake; // destroyed after the worker ended (the destructor joins it)

    std::mutex m_mutex;
    std::condition_variable m_room;
    std::deque<QByteArray> m_queue;
    bool m_ended = false;
    bool m_failed = false;
    bool m_stopping = false;
    bool m_readerSleeps = false;

    SingleWaiter m_arrived;
    std::thread m_worker;
};

} // namespace ostrel
