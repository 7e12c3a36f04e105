#include "network/byte_channel.h"

#include "base/errors.h"
#include "support/coro_test.h"

#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ostrel::ByteChannel;
using ostrel::test::runTask;

namespace {

// A channel connected to a raw server-side socket that the test writes to directly.
struct ChannelPair {
    QTcpServer server;
    std::shared_ptr<ByteChannel> channel;
    QTcpSocket *peer = nullptr;

    ChannelPair() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        channel = runTask(ByteChannel::connectTo(QStringLiteral("127.0.0.1"), server.serverPort(), 2s));
        EXPECT_TRUE(ostrel::test::spinUntil([&] { return server.hasPendingConnections(); }));
        peer = server.nextPendingConnection();
    }
    void send(const QByteArray &bytes) {
        peer->write(bytes);
        peer->flush();
    }
};

QString errorOf(auto &&task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception &error) {
        return ostrel::describeException(error);
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(ByteChannelTest, LinesAreCutAtTheMaximumLength) {
    ChannelPair pair;
    pair.send(QByteArray(63, 'a') + '\n' + QByteArray(64, 'b') + '\n');
    EXPECT_EQ(runTask(pair.channel->readLine(64)), QString(63, QLatin1Char('a')));
    EXPECT_EQ(errorOf(pair.channel->readLine(64)), QStringLiteral("Control line is too long"));
}

TEST(ByteChannelTest, CarriageReturnsAndTrailingWhiteSpaceVanish) {
    ChannelPair pair;
    pair.send("HEL\rLO\r\nOK  \n\xe9t\xe9\n");
    EXPECT_EQ(runTask(pair.channel->readLine()), QStringLiteral("HELLO"));
    EXPECT_EQ(runTask(pair.channel->readLine()), QStringLiteral("OK"));
    // Bytes map one-to-one onto code points 0..255.
    EXPECT_EQ(runTask(pair.channel->readLine()), QString::fromLatin1("\xe9t\xe9"));
}

TEST(ByteChannelTest, BlocksSplitOverChunksAndSeveralInOneChunkReadBackExactly) {
    ChannelPair pair;
    QByteArray big(200000, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    // Sent in uneven pieces, with event-loop turns between them so they arrive as separate chunks.
    for (int offset = 0; offset < big.size(); offset += 70001) {
        pair.send(big.mid(offset, 70001));
        ostrel::test::spinFor(2ms);
    }
    pair.send("abcdef");
    EXPECT_EQ(runTask(pair.channel->readExactly(big.size())), big);
    EXPECT_EQ(runTask(pair.channel->readExactly(2)), QByteArray("ab"));
    EXPECT_EQ(runTask(pair.channel->readExactly(0)), QByteArray());
    EXPECT_EQ(runTask(pair.channel->readExactly(4)), QByteArray("cdef"));
    EXPECT_THROW(runTask(pair.channel->readExactly(-1)), ostrel::ArgumentError);
}

TEST(ByteChannelTest, DataBeforeThePeerClosesIsDeliveredThenConnectionClosed) {
    ChannelPair pair;
    pair.send("last words\n");
    pair.peer->disconnectFromHost();
    ostrel::test::spinFor(50ms);
    EXPECT_EQ(runTask(pair.channel->readLine()), QStringLiteral("last words"));
    EXPECT_EQ(errorOf(pair.channel->readExactly(1)), QStringLiteral("Connection closed"));
}

TEST(ByteChannelTest, CloseWakesAWaitingReadAndIsIdempotent) {
    ChannelPair pair;
    QTimer::singleShot(50ms, [&] { pair.channel->close(); });
    EXPECT_EQ(errorOf(pair.channel->readExactly(10)), QStringLiteral("Connection closed"));
    pair.channel->close();
    EXPECT_TRUE(pair.channel->isClosed());
}

TEST(ByteChannelTest, ADeadlineFailsTheReadAndLeavesTheChannelUsable) {
    ChannelPair pair;
    EXPECT_THROW(runTask(pair.channel->readLine(512, QDeadlineTimer(50ms))), ostrel::TimeoutError);
    pair.send("later\n");
    EXPECT_EQ(runTask(pair.channel->readLine()), QStringLiteral("later"));
}

TEST(ByteChannelTest, WritesReachThePeerAfterFlush) {
    ChannelPair pair;
    pair.channel->addLine(QStringLiteral("HELLO|2"));
    pair.channel->add(QByteArray(100000, 'x'));
    runTask(pair.channel->flush(QDeadlineTimer(2s)));
    QByteArray received;
    EXPECT_TRUE(ostrel::test::spinUntil([&] {
        received += pair.peer->readAll();
        return received.size() >= 100008;
    }));
    EXPECT_TRUE(received.startsWith("HELLO|2\n"));
}

TEST(ByteChannelTest, ConnectToAClosedPortFails) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    server.close();
    EXPECT_THROW(runTask(ByteChannel::connectTo(QStringLiteral("127.0.0.1"), port, 2s)), ostrel::ConnectionError);
}

TEST(ByteChannelTest, BuffersAtMostItsLimitWhileThePeerStreamsAndDeliversEverythingInOrderLater) {
    ChannelPair pair;
    // 64 MiB, several times what the channel and the socket may hold between them: the writer's
    // buffer stays full because TCP pushes back once the channel stops reading.
    constexpr qint64 kTotal = qint64(64) << 20;
    constexpr qint64 kChunk = qint64(1) << 20;
    auto block = [](qint64 offset) {
        QByteArray bytes(kChunk, Qt::Uninitialized);
        for (qint64 i = 0; i < kChunk; ++i) bytes[i] = char(((offset + i) * 7) >> 4);
        return bytes;
    };
    qint64 written = 0;
    qint64 maximumBuffered = 0;
    auto pump = [&] {
        // Keeps at most a few chunks queued in the writer, as a peer writing as fast as TCP lets it.
        while (written < kTotal && pair.peer->bytesToWrite() < 4 * kChunk) {
            pair.peer->write(block(written));
            written += kChunk;
        }
        maximumBuffered = std::max(maximumBuffered, pair.channel->bufferedBytes());
    };
    QTimer pumpTimer;
    QObject::connect(&pumpTimer, &QTimer::timeout, pump);
    pumpTimer.start(1);
    // Nobody reads: the writer stalls with data left over once the windows are full.
    ASSERT_TRUE(ostrel::test::spinUntil([&] {
        return pair.channel->bufferedBytes() >= ByteChannel::kReceiveBufferLimit && pair.peer->bytesToWrite() > 0;
    }, 30s));
    ostrel::test::spinFor(300ms);
    pump();
    EXPECT_LE(maximumBuffered, ByteChannel::kReceiveBufferLimit);
    EXPECT_LT(written, kTotal) << "the writer was never pushed back";

    // Reading resumes the stream: every byte arrives, in order.
    qint64 read = 0;
    while (read < kTotal) {
        const QByteArray bytes = runTask(pair.channel->readExactly(kChunk), 30s);
        ASSERT_EQ(bytes, block(read)) << "at offset " << read;
        read += kChunk;
        maximumBuffered = std::max(maximumBuffered, pair.channel->bufferedBytes());
    }
    EXPECT_LE(maximumBuffered, ByteChannel::kReceiveBufferLimit);
}

TEST(ByteChannelTest, ClosingItsScopeEndsTheAttemptTheChannelsItMadeAndLaterAttempts) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QString host = QStringLiteral("127.0.0.1");

    // An attempt still connecting: Qt learns of the connection on a later turn of the loop.
    auto connecting = std::make_shared<ostrel::CancelScope>();
    auto attempt = ByteChannel::connectTo(host, server.serverPort(), 10s, connecting);
    connecting->close();
    ASSERT_TRUE(attempt.isReady()); // ended inside close(), not at its limit
    EXPECT_EQ(errorOf(std::move(attempt)), QStringLiteral("Connection cancelled"));

    // A channel made under a scope, with a read waiting on a peer that never writes.
    auto scope = std::make_shared<ostrel::CancelScope>();
    const auto channel = runTask(ByteChannel::connectTo(host, server.serverPort(), 2s, scope));
    auto read = channel->readLine(512, QDeadlineTimer(10s));
    scope->close();
    EXPECT_TRUE(channel->isClosed());
    ASSERT_TRUE(read.isReady());
    EXPECT_EQ(errorOf(std::move(read)), QStringLiteral("Connection closed"));

    // A closed scope lets nothing new start.
    auto late = ByteChannel::connectTo(host, server.serverPort(), 10s, scope);
    ASSERT_TRUE(late.isReady());
    EXPECT_EQ(errorOf(std::move(late)), QStringLiteral("Connection cancelled"));
}
