#include "transfer/file_chunk_io.h"

#include <algorithm>

#ifndef Q_OS_WIN
#include <cerrno>
#include <climits>
#include <sys/uio.h>
#endif

namespace ostrel {

// ---- FileChunkWriter -----------------------------------------------------------------------

FileChunkWriter::FileChunkWriter(std::unique_ptr<QFile> file, qint64 queueLimit)
    : m_file(std::move(file)), m_queueLimit(queueLimit) {
    m_worker = std::thread([this] { _run(); });
}

FileChunkWriter::~FileChunkWriter() {
    abandon();
}

bool FileChunkWriter::write(QByteArray data, qsizetype offset) {
    const qsizetype size = data.size() - offset;
    std::lock_guard lock(m_mutex);
    if (m_failed || m_finishing || m_abandoned) return false;
    if (size <= 0) return true;
    m_queue.push_back(Piece{std::move(data), offset});
    m_queuedBytes += size;
    // A sleeping worker is woken once a batch's worth waits (or the queue's limit, if smaller),
    // not for every chunk: a wake-up costs two system calls, a write a few more. Fewer bytes
    // wait for more, for finish, or are dropped by abandon.
    if (m_workerSleeps && m_queuedBytes >= std::min(kWriteBatchBytes, m_queueLimit)) {
        m_workerSleeps = false;
        m_work.notify_one();
    }
    return true;
}

bool FileChunkWriter::hasRoom() const {
    std::lock_guard lock(m_mutex);
    return _hasRoomLocked();
}

QCoro::Task<void> FileChunkWriter::waitForRoom() {
    for (;;) {
        bool ready;
        {
            std::lock_guard lock(m_mutex);
            ready = _hasRoomLocked();
            if (!ready) m_wake.expect();
        }
        if (ready) co_return;
        co_await m_roomWaiter.wait();
    }
}

QCoro::Task<bool> FileChunkWriter::finish() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_finishing && !m_abandoned) {
            m_finishing = true;
            m_work.notify_one();
        }
    }
    for (;;) {
        bool ended;
        bool whole;
        {
            std::lock_guard lock(m_mutex);
            ended = m_done || m_abandoned;
            whole = m_done && m_closedWhole && !m_abandoned;
            if (!ended) m_wake.expect();
        }
        if (ended) {
            // The worker has nothing left to do once it set m_done: this join is its return.
            if (m_worker.joinable()) m_worker.join();
            co_return whole;
        }
        co_await m_doneWaiter.wait();
    }
}

void FileChunkWriter::abandon() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_abandoned) {
            m_abandoned = true;
            m_queue.clear();
            m_queuedBytes = 0;
            m_work.notify_one();
        }
        // A coroutine waiting in finish or waitForRoom learns of it at the next turn, not inside
        // this call: the caller may be tearing down what that coroutine would go on to use.
        _notifyLocked();
    }
    if (m_worker.joinable()) m_worker.join();
    if (m_file->isOpen()) m_file->close();
}

void FileChunkWriter::_run() {
    std::unique_lock lock(m_mutex);
    std::vector<Piece> batch;
    for (;;) {
        const auto ready = [this] {
            return m_abandoned || m_finishing || m_queuedBytes >= std::min(kWriteBatchBytes, m_queueLimit);
        };
        if (!ready()) {
            m_workerSleeps = true;
            m_work.wait(lock, ready);
            m_workerSleeps = false;
        }
        if (m_abandoned) return; // abandon closes the file once this thread is gone
        if (m_queue.empty()) break; // finishing, all written
        qint64 size = 0;
        while (!m_queue.empty() && size < kWriteBatchBytes) {
            size += m_queue.front().data.size() - m_queue.front().offset;
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        lock.unlock();
        const bool written = _writeAll(batch);
        batch.clear(); // the last references to the chunks go here, off the event thread
        lock.lock();
        if (m_abandoned) return;
        m_queuedBytes -= size;
        if (!written) {
            // Nothing after a failed write would make the file whole: the rest is dropped, and
            // the event thread finds out at its next write or at finish.
            m_failed = true;
            m_queue.clear();
            m_queuedBytes = 0;
        }
        if (m_queuedBytes < m_queueLimit || m_failed) _notifyLocked();
        if (m_failed && !m_finishing) {
            m_work.wait(lock, [this] { return m_abandoned || m_finishing; });
            if (m_abandoned) return;
            break;
        }
    }
    // Closed here, not on the event thread: closing a large file just written may wait for the
    // file system (ext4 writes a truncated file's data back inside close).
    lock.unlock();
    const bool flushed = m_file->flush();
    m_file->close();
    const bool closed = flushed && m_file->error() == QFileDevice::NoError;
    lock.lock();
    m_closedWhole = closed && !m_failed;
    m_done = true;
    _notifyLocked();
}

bool FileChunkWriter::_writeAll(const std::vector<Piece> &batch) {
#ifdef Q_OS_WIN
    for (const Piece &piece : batch) {
        const qsizetype size = piece.data.size() - piece.offset;
        if (m_file->write(piece.data.constData() + piece.offset, size) != size) return false;
    }
    return true;
#else
    // One system call for the batch, on the descriptor (the file is unbuffered: nothing of
    // QFile's own lies in between).
    std::vector<iovec> parts;
    parts.reserve(batch.size());
    for (const Piece &piece : batch)
        parts.push_back(iovec{const_cast<char *>(piece.data.constData() + piece.offset),
                              std::size_t(piece.data.size() - piece.offset)});
    const int descriptor = m_file->handle();
    std::size_t first = 0;
    while (first < parts.size()) {
        const int count = int(std::min<std::size_t>(parts.size() - first, IOV_MAX));
        const ssize_t done = ::writev(descriptor, parts.data() + first, count);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (done == 0) return false;
        // Past what went out: whole parts, then into the part that went out in part.
        std::size_t left = std::size_t(done);
        while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
#endif
}

void FileChunkWriter::_notifyLocked() {
    m_wake.post([this] {
        {
            std::lock_guard lock(m_mutex);
            m_wake.delivered();
        }
        // At most one of them waits in practice (one coroutine drives a transfer); finish's
        // waiter last, because its caller may destroy this writer as soon as it resumes.
        if (m_roomWaiter.hasWaiter()) m_roomWaiter.wake();
        else if (m_doneWaiter.hasWaiter()) m_doneWaiter.wake();
    });
}

// ---- FileChunkReader -----------------------------------------------------------------------

FileChunkReader::FileChunkReader(std::unique_ptr<QFile> file, qint64 length, qsizetype pieceSize, QByteArray header)
    : m_file(std::move(file)), m_length(length), m_pieceSize(pieceSize), m_header(std::move(header)) {
    m_worker = std::thread([this] { _run(); });
}

FileChunkReader::~FileChunkReader() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_room.notify_one();
    }
    m_worker.join();
    m_file->close();
}

bool FileChunkReader::_takeLocked(Piece &piece) {
    if (!m_queue.empty()) {
        piece.kind = Piece::Kind::data;
        piece.bytes = std::move(m_queue.front());
        m_queue.pop_front();
        // The reader is woken when a whole batch fits again, not for each piece taken.
        if (m_readerSleeps && int(m_queue.size()) <= kQueuedPieces - kReadBatch) {
            m_readerSleeps = false;
            m_room.notify_one();
        }
        return true;
    }
    if (m_failed) {
        piece.kind = Piece::Kind::error;
        return true;
    }
    if (m_ended) {
        piece.kind = Piece::Kind::end;
        return true;
    }
    return false;
}

QCoro::Task<FileChunkReader::Piece> FileChunkReader::next() {
    Piece piece;
    for (;;) {
        bool taken;
        {
            std::lock_guard lock(m_mutex);
            taken = _takeLocked(piece);
            if (!taken) m_wake.expect();
        }
        if (taken) co_return piece;
        co_await m_arrived.wait();
    }
}

void FileChunkReader::_run() {
    qint64 left = m_length;
    bool failed = false;
    std::vector<QByteArray> batch;
    while (left > 0) {
        int room;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [this] { return m_stopping || int(m_queue.size()) <= kQueuedPieces - kReadBatch; };
            if (!ready()) {
                m_readerSleeps = true;
                m_room.wait(lock, ready);
                m_readerSleeps = false;
            }
            if (m_stopping) return;
            room = kQueuedPieces - int(m_queue.size());
        }
        // Up to a batch of pieces, read with one system call.
        batch.clear();
        for (qint64 planned = 0; int(batch.size()) < std::min(room, kReadBatch) && planned < left;) {
            const qsizetype wanted = qsizetype(std::min<qint64>(m_pieceSize, left - planned));
            QByteArray bytes(m_header.size() + wanted, Qt::Uninitialized);
            std::copy(m_header.begin(), m_header.end(), bytes.begin());
            batch.push_back(std::move(bytes));
            planned += wanted;
        }
        const qint64 got = _readInto(batch);
        if (got < 0) {
            failed = true;
            break;
        }
        // Pieces filled in order: whole ones, then one filled in part (the file shrank, or the
        // system gave less this time); those after it go.
        qint64 placed = 0;
        std::size_t filled = 0;
        for (; filled < batch.size() && placed < got; ++filled) {
            QByteArray &bytes = batch[filled];
            const qint64 content = std::min<qint64>(bytes.size() - m_header.size(), got - placed);
            bytes.resize(m_header.size() + content);
            placed += content;
        }
        batch.resize(filled);
        left -= got;
        std::lock_guard lock(m_mutex);
        for (QByteArray &bytes : batch) m_queue.push_back(std::move(bytes));
        _notifyLocked();
        if (got == 0) break; // the file shrank
    }
    std::lock_guard lock(m_mutex);
    m_failed = failed;
    m_ended = true;
    _notifyLocked();
}

qint64 FileChunkReader::_readInto(std::vector<QByteArray> &batch) {
#ifdef Q_OS_WIN
    qint64 total = 0;
    for (QByteArray &bytes : batch) {
        const qint64 wanted = bytes.size() - m_header.size();
        const qint64 got = m_file->read(bytes.data() + m_header.size(), wanted);
        if (got < 0) return total > 0 ? total : -1;
        total += got;
        if (got < wanted) break;
    }
    return total;
#else
    std::vector<iovec> parts;
    parts.reserve(batch.size());
    for (QByteArray &bytes : batch)
        parts.push_back(iovec{bytes.data() + m_header.size(), std::size_t(bytes.size() - m_header.size())});
    for (;;) {
        const ssize_t got = ::readv(m_file->handle(), parts.data(), int(parts.size()));
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
#endif
}

void FileChunkReader::_notifyLocked() {
    m_wake.post([this] {
        {
            std::lock_guard lock(m_mutex);
            m_wake.delivered();
        }
        m_arrived.wake();
    });
}

} // namespace ostrel
