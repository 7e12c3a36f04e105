// Reading and writing a file's chunks on a worker: order, the bounded queue, a file that changes
// size while it is read, a cancel while chunks are still queued or the file is being closed, and
// a disk that fills up.
#include "transfer/file_chunk_io.h"
#include "transfer/incoming_file_transfer.h"

#include "support/coro_test.h"
#include "support/files/file_size_limit.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>

using namespace std::chrono_literals;

namespace ostrel {
namespace {

using test::runTask;

// Chunk `index` of `size` bytes, different from every other chunk.
QByteArray numberedChunk(int index, qsizetype size) {
    QByteArray chunk(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) chunk[i] = char((index * 131 + i * 7) & 0xff);
    return chunk;
}

QByteArray contentOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

std::unique_ptr<QFile> openFile(const QString &path, QIODevice::OpenMode mode) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(mode | QIODevice::Unbuffered)) return nullptr;
    return file;
}

class FileChunkIoTest : public ::testing::Test {
protected:
    QString path(const QString &name) const { return m_folder.filePath(name); }
    QTemporaryDir m_folder;
};

TEST_F(FileChunkIoTest, ManyChunksAreWrittenInOrderThroughTheBoundedQueueAndReadBackInOrder) {
    // A queue that holds less than a chunk, so that the writer's room is waited for at (nearly)
    // every chunk; the offsets as the receiver uses them (the transfer id in front).
    constexpr int kChunks = 600;
    constexpr qsizetype kChunk = 16384;
    QByteArray expected;
    auto writeAll = [&]() -> QCoro::Task<bool> {
        FileChunkWriter writer(openFile(path(QStringLiteral("f")), QIODevice::WriteOnly), 1000);
        for (int i = 0; i < kChunks; ++i) {
            QByteArray chunk = numberedChunk(i, kChunk);
            expected.append(chunk);
            chunk.prepend("ID!!");
            if (!writer.write(std::move(chunk), 4)) co_return false;
            if (!writer.hasRoom()) {
                co_await writer.waitForRoom();
                if (!writer.hasRoom()) co_return false;
            }
        }
        co_return co_await writer.finish();
    };
    ASSERT_TRUE(runTask(writeAll(), 60s));
    ASSERT_EQ(contentOf(path(QStringLiteral("f"))), expected);

    // Read back in pieces with a header, as a sender does: whole file, a length short of the file
    // (it grew after it was offered), a length past its end (it shrank).
    struct Case {
        qint64 length;
        qint64 expectedBytes;
    };
    const qint64 size = expected.size();
    for (const Case c : {Case{size, size}, Case{size - 10000, size - 10000}, Case{size + 5000, size}}) {
        SCOPED_TRACE(c.length);
        auto readAll = [&]() -> QCoro::Task<QByteArray> {
            FileChunkReader reader(openFile(path(QStringLiteral("f")), QIODevice::ReadOnly), c.length, kChunk,
                                   QByteArray("HDR"));
            QByteArray got;
            for (;;) {
                FileChunkReader::Piece piece = co_await reader.next();
                if (piece.kind != FileChunkReader::Piece::Kind::data) {
                    EXPECT_EQ(piece.kind, FileChunkReader::Piece::Kind::end);
                    break;
                }
                EXPECT_TRUE(piece.bytes.startsWith("HDR"));
                EXPECT_LE(piece.bytes.size(), 3 + kChunk);
                got.append(piece.bytes.sliced(3));
            }
            // After the end, the end again.
            FileChunkReader::Piece after = co_await reader.next();
            EXPECT_EQ(after.kind, FileChunkReader::Piece::Kind::end);
            co_return got;
        };
        const QByteArray got = runTask(readAll(), 60s);
        EXPECT_EQ(got, expected.left(c.expectedBytes));
    }
}

TEST_F(FileChunkIoTest, AReaderDroppedMidFileStopsAndAnUnreadableFileIsAnError) {
    {
        QFile file(path(QStringLiteral("big")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(64 << 20));
    }
    auto firstPiece = [&]() -> QCoro::Task<int> {
        // Dropped with its queue full and most of the file unread: the destructor ends the worker.
        FileChunkReader reader(openFile(path(QStringLiteral("big")), QIODevice::ReadOnly), 64 << 20, 16384, {});
        FileChunkReader::Piece piece = co_await reader.next();
        co_return int(piece.bytes.size());
    };
    EXPECT_EQ(runTask(firstPiece(), 30s), 16384);

    // A folder's descriptor taken as a file's: every read fails (EISDIR).
    auto folder = std::make_unique<QFile>();
    const int descriptor = ::open(QFile::encodeName(m_folder.path()).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(descriptor, 0);
    ASSERT_TRUE(folder->open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle));
    auto readFolder = [&]() -> QCoro::Task<FileChunkReader::Piece::Kind> {
        FileChunkReader reader(std::move(folder), 100, 16, {});
        FileChunkReader::Piece piece = co_await reader.next();
        co_return piece.kind;
    };
    EXPECT_EQ(runTask(readFolder(), 30s), FileChunkReader::Piece::Kind::error);
}

TEST_F(FileChunkIoTest, ADiscardWhileChunksAreQueuedOrTheFileIsClosingLeavesNoFile) {
    constexpr qint64 kChunk = 16384;
    constexpr int kChunks = 200;
    const RemoteFileOffer offer{1, QStringLiteral("q"), kChunk * kChunks, std::nullopt};

    // Discarded with (most likely) chunks still queued: nothing is written after it, no file.
    {
        IncomingFileTransfer queued(offer, path(QStringLiteral("q")));
        for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(queued.add(numberedChunk(i, kChunk)));
        queued.discard();
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("q"))));
        EXPECT_FALSE(queued.add(numberedChunk(0, 1))); // nothing more is taken
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("q"))));

    // Discarded while `close` waits for the rest to be written (a cancel arriving, the session
    // ending): the close answers false and the file is gone.
    auto closing = std::make_shared<IncomingFileTransfer>(offer, path(QStringLiteral("c")));
    for (int i = 0; i < kChunks; ++i) closing->add(numberedChunk(i, kChunk));
    QCoro::Task<bool> close = closing->close(); // runs until it waits for the writer
    closing->discard();
    // Either the discard came while close waited (false, no file), or the writer had already
    // finished and close kept the whole file (a discard then does nothing). The race is the
    // writer's; both outcomes are sound, and no third one (a short file, a hang) is.
    const bool kept = runTask(std::move(close), 30s);
    if (kept)
        EXPECT_EQ(QFileInfo(path(QStringLiteral("c"))).size(), kChunk * kChunks);
    else
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("c"))));
}

TEST_F(FileChunkIoTest, AFullDiskFailsTheTransferAndLeavesNoPartialFile) {
    constexpr qint64 kChunk = 16384;
    const RemoteFileOffer offer{1, QStringLiteral("full"), kChunk * 40, std::nullopt};
    bool refused = false;
    bool closed = true;
    {
        test::FileSizeLimit disk(kChunk * 10 + 100); // room for ten chunks and a little
        ASSERT_TRUE(disk.active());
        auto transfer = std::make_shared<IncomingFileTransfer>(offer, path(QStringLiteral("full")));
        // The failure reaches the event thread at a later chunk or at the close.
        for (int i = 0; i < 40 && !refused; ++i) refused = !transfer->add(numberedChunk(i, kChunk));
        if (!refused) closed = runTask(transfer->close(), 30s);
        transfer->discard();
    }
    EXPECT_TRUE(refused || !closed);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("full"))));
}

} // namespace
} // namespace ostrel
