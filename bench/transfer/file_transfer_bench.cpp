// Prints file-transfer throughput as a ratio against a baseline measured in the same process:
//   a whole transfer (OutgoingFileTransfer reading a file, IncomingFileTransfer writing it on the
//     other side) over a secure channel on a relay lane of the real server,
//   the same channel carrying the same number of 16 KiB chunk packets, each awaited before the
//     next as the transfer does, without files or transfer logic (the channel's own cost at this
//     pacing).
//
//   file_transfer_bench [megabytes per run, default 64] [repetitions, default 3]
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "transfer/incoming_file_transfer.h"
#include "transfer/outgoing_file_transfer.h"

#include "network/relay_session_fixture.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using namespace std::chrono_literals;
using namespace ostrel;
using ostrel::test::runTask;

namespace {

// Takes its own copy, so sorting leaves the caller's order alone. The vector must not be empty. An
// even count gives the upper of the two middle values: with 4 values, index 2, the third smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Decimal megabytes: 64,000,000 bytes in 500,000,000 ns give 64 / 0.5 = 128.
double megabytesPerSecond(qint64 bytes, qint64 nanoseconds) { return double(bytes) / 1e6 / (double(nanoseconds) / 1e9); }

// The receiving side as a session runs it: offer, chunks, complete, each answered.
QCoro::Task<void> receiveFile(std::shared_ptr<SecureChannel> channel, QString folder) {
    // Stays null until an offer arrives, so the offer has to come before the first chunk or
    // completion packet.
    std::unique_ptr<IncomingFileTransfer> incoming;
    for (;;) {
        const RemotePacket packet = co_await channel->receive(QDeadlineTimer(60s));
        if (packet.type == PacketType::fileOfferWithPath) {
            std::optional<RemoteFileOffer> offer = RemoteFileOffer::decodeV2(packet.payload);
            // Replaces the placeholder destination that transferThroughput passes to send, and
            // must happen before createIncomingFile gets the offer.
            offer->destination = folder;
            incoming = std::make_unique<IncomingFileTransfer>(*offer, createIncomingFile(*offer));
        } else if (packet.type == PacketType::fileChunk) {
            if (!incoming->add(packet.payload, 4)) std::abort();
            // No further packet is taken from the channel until there is room, so a slow disk
            // holds back the receiving loop.
            if (!incoming->hasRoom()) co_await incoming->waitForRoom();
        } else if (packet.type == PacketType::fileComplete) {
            const bool whole = co_await incoming->close();
            if (!whole) std::abort();
            // Removed before the confirmation goes out, so the deletion falls within the measured
            // time and no copy from one repetition is left for the next.
            QFile::remove(incoming->path());
            channel->send(PacketType::fileComplete, packet.payload);
            break;
        }
    }
}

// The sending side's packet handling: only the receiver's confirmation matters here.
QCoro::Task<void> confirmations(std::shared_ptr<SecureChannel> channel, std::shared_ptr<OutgoingFileTransfer> transfer) {
    const RemotePacket packet = co_await channel->receive(QDeadlineTimer(60s));
    if (packet.type == PacketType::fileComplete) transfer->complete(packet.payload);
}

QCoro::Task<double> transferThroughput(std::shared_ptr<SecureChannel> sender, std::shared_ptr<SecureChannel> receiver,
                                       QString file, qint64 size, QString folder) {
    QElapsedTimer clock;
    clock.start();
    auto receiving = receiveFile(receiver, folder);
    auto transfer = OutgoingFileTransfer::create(sender);
    // QCoro tasks start running when called, so the receiver and the confirmation reader are both
    // already waiting on their channels before send produces its first packet.
    auto confirming = confirmations(sender, transfer);
    co_await transfer->send(file, QStringLiteral("/unused"));
    // The clock is read only after both helpers end, so the figure includes closing the received
    // file and the confirmation's way back.
    co_await std::move(receiving);
    co_await std::move(confirming);
    co_return megabytesPerSecond(size, clock.nsecsElapsed());
}

QCoro::Task<double> chunkThroughput(std::shared_ptr<SecureChannel> sender, std::shared_ptr<SecureChannel> receiver,
                                    qint64 size) {
    // Rounds up to whole packets: 64,000,000 bytes need 3907, since 3906 hold only 63,995,904.
    const int count = int((size + 16383) / 16384);
    QByteArray chunk(4 + 16384, 'c');
    QElapsedTimer clock;
    clock.start();
    // The coroutine reaches its captures through this lambda object, so the lambda must stay a
    // named local that outlives the task; a temporary would leave them dangling.
    auto receiveAll = [&]() -> QCoro::Task<void> {
        for (int i = 0; i < count; ++i) co_await receiver->receive(QDeadlineTimer(60s));
    };
    auto receiving = receiveAll();
    for (int i = 0; i < count; ++i) co_await sender->send(PacketType::fileChunk, chunk).wait(QDeadlineTimer(30s));
    co_await std::move(receiving);
    // Counts what was really carried, as the last packet is full too: 3907 packets are 64,012,288
    // bytes, without the 4 extra bytes in each.
    co_return megabytesPerSecond(qint64(count) * 16384, clock.nsecsElapsed());
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 64;
    const int repetitions = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    QTemporaryDir scratch;
    const QString file = scratch.filePath(QStringLiteral("payload.bin"));
    const qint64 size = megabytes * 1'000'000;
    {
        // The enclosing block closes the file, which flushes it to disk before a transfer opens
        // it.
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly)) return 1;
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (char &c : block) c = char(QRandomGenerator::global()->bounded(256));
        // The same random block is repeated and the last write cut short: for 64,000,000 bytes, 61
        // full blocks and then 36,864 bytes.
        for (qint64 written = 0; written < size; written += block.size()) out.write(block.constData(), std::min<qint64>(block.size(), size - written));
    }
    const QString folder = scratch.filePath(QStringLiteral("received"));

    test::RelaySessionFixture relay;
    const test::ApprovedSession session = relay.approveSession();
    const test::LanePair lanes = relay.openLanes(session, RelayLane::media);
    auto viewer = runTask(SecureChannel::create(lanes.viewer, QStringLiteral("contraseña"), session.sessionId));
    // Sent before the host side is set up, because acceptFirstPacket runs to its end on this
    // thread and needs a packet to accept.
    viewer->send(PacketType::hello, kHelloPayload.toByteArray());
    auto host = runTask(SecureChannel::acceptFirstPacket(lanes.host, {QStringLiteral("contraseña")}, session.sessionId,
                                                         QDeadlineTimer(10s)))
                    .channel;

    std::vector<double> transfers, chunks;
    for (int r = 0; r < repetitions; ++r) {
        // Both measurements share one channel pair, so each must consume all its packets before
        // the next starts. Alternating them spreads slow changes in machine load over both
        // medians.
        transfers.push_back(runTask(transferThroughput(viewer, host, file, size, folder), 600s));
        chunks.push_back(runTask(chunkThroughput(viewer, host, size), 600s));
    }
    const double t = median(transfers), c = median(chunks);
    std::printf("%lld MB, median of %d: transfer %.0f MB/s, awaited 16 KiB chunks %.0f MB/s, transfer/chunks %.2f\n",
                static_cast<long long>(megabytes), repetitions, t, c, t / c);
    runTask(viewer->close());
    runTask(host->close());
    return 0;
}
