// Outgoing transfers over a real secure channel pair (relay lanes of the real server), with the
// receiving side scripted by the test; incoming transfers against real files.

#include "transfer/incoming_file_transfer.h"
#include "transfer/outgoing_file_transfer.h"

#include "base/errors.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"

#include "network/relay_session_fixture.h"
#include "support/coro_test.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// Both ends of the channel are keyed with this same password; the accepting side gets it as the
// one entry of its list.
const QString kPassword = QStringLiteral("Zq4mT8wd");

// Random content makes a lost, repeated or swapped chunk show up when the received bytes are
// compared with the file. bounded(256) excludes its limit, so the values are 0 to 255.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes) c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Everything the receiving end got, in order.
struct Inbox {
    std::vector<RemotePacket> packets;
    bool ended = false;
    int count(quint8 type) const {
        return int(std::count_if(packets.begin(), packets.end(), [&](const RemotePacket &p) { return p.type == type; }));
    }
    // Joins the chunks in arrival order, dropping the 4-byte transfer id in front of each one's
    // data.
    QByteArray chunkData() const {
        QByteArray data;
        for (const RemotePacket &p : packets)
            if (p.type == PacketType::fileChunk) data += p.payload.mid(4);
        return data;
    }
};

// Reads until receive() throws, which is the loop's only way out. The shared pointers are taken by
// value so that they are copied into the coroutine frame and stay valid after the caller has moved
// on.
QCoro::Task<void> collect(std::shared_ptr<SecureChannel> channel, std::shared_ptr<Inbox> into) {
    try {
        for (;;) into->packets.push_back(co_await channel->receive());
    } catch (const std::exception &) {
        into->ended = true;
    }
}

// The sending side's packet handling, as a session does it: accept, complete and cancel go to
// the transfer that runs.
QCoro::Task<void> dispatch(std::shared_ptr<SecureChannel> channel,
                           std::shared_ptr<std::shared_ptr<OutgoingFileTransfer>> current) {
    // The slot is a pointer to a pointer, so a test can put in another transfer while this loop
    // keeps running. Packets that arrive while the slot is empty are dropped.
    try {
        for (;;) {
            const RemotePacket packet = co_await channel->receive();
            // A copy of its own keeps the transfer alive during the calls below, even if the slot
            // is given another one meanwhile.
            const auto transfer = *current;
            if (!transfer) continue;
            if (packet.type == PacketType::fileAccept) transfer->accept(packet.payload);
            if (packet.type == PacketType::fileComplete) transfer->complete(packet.payload);
            if (packet.type == PacketType::fileCancel) transfer->cancel(packet.payload);
        }
    } catch (const std::exception &) {
    }
}

// The outcome of a send started without waiting.
struct Outcome {
    // Set last, after the error, so whoever waits for it can read the final error straight away.
    bool finished = false;
    QString error; // empty on success
};

QCoro::Task<void> runSend(std::shared_ptr<OutgoingFileTransfer> transfer, QString file,
                          std::optional<QString> destination, std::shared_ptr<Outcome> outcome) {
    // Only OstrelError counts as an outcome. Any other exception skips the last line, leaves
    // finished false, and the waiting test fails on its time limit.
    try {
        co_await transfer->send(file, destination);
    } catch (const OstrelError &error) {
        outcome->error = error.message();
        // An empty error stands for success, so a failure without a message needs a text of its
        // own.
        if (outcome->error.isEmpty()) outcome->error = QStringLiteral("(empty message)");
    }
    outcome->finished = true;
}

// Holds both ends of one keyed channel. collect() records what reaches the receiver, dispatch()
// hands the receiver's answers to the running transfer, and the tests play the receiver by looking
// at the inbox and calling reply(). The channel and the inbox are shared by all transfers within
// one test.
class OutgoingFileTransferTest : public ::testing::Test {
protected:
    OutgoingFileTransferTest() {
        const test::ApprovedSession session = m_relay.approveSession();
        const test::LanePair lanes = m_relay.openLanes(session);
        auto keyBoth = [&]() -> QCoro::Task<void> {
            m_sender = co_await SecureChannel::create(lanes.viewer, kPassword, session.sessionId);
            const RemotePacket hello = helloPacket();
            // The hello goes out before the accept is awaited. Both steps run in this one
            // coroutine, so waiting for a first packet beforehand would hold up the very code that
            // sends it.
            m_sender->send(hello.type, hello.payload);
            const QStringList passwords{kPassword};
            AcceptedSecureChannel accepted =
                co_await SecureChannel::acceptFirstPacket(lanes.host, passwords, session.sessionId);
            m_receiver = accepted.channel;
        };
        // Blocks until the keys are set up, which keeps the locals captured by reference alive for
        // as long as the coroutine uses them.
        runTask(keyBoth(), 20s);
        // Started only after the handshake, so that these readers do not compete with it for
        // packets. The returned tasks are dropped on purpose: a QCoro task starts at once and
        // carries on without its handle.
        collect(m_receiver, m_inbox);
        dispatch(m_sender, m_current);
    }
    ~OutgoingFileTransferTest() override {
        runTask(m_sender->close(), 5s);
        runTask(m_receiver->close(), 5s);
    }

    // The QFile closes on return, which flushes the content before a transfer opens the path.
    QString writeFile(const QString &name, const QByteArray &content) {
        const QString path = m_files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    // Gives a file its full size without writing that much data, which keeps tests with 2 GiB
    // files quick.
    QString sparseFile(const QString &name, qint64 size) {
        const QString path = m_files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size)); // a hole: no data is written
        return path;
    }
    // The transfer goes into the slot before the send begins; otherwise dispatch() would drop an
    // early answer or hand it to the previous transfer.
    std::shared_ptr<Outcome> start(const std::shared_ptr<OutgoingFileTransfer> &transfer, const QString &file,
                                   std::optional<QString> destination) {
        *m_current = transfer;
        auto outcome = std::make_shared<Outcome>();
        runSend(transfer, file, std::move(destination), outcome);
        return outcome;
    }
    // Answers travel through the channel and reach the transfer by way of dispatch(), so they take
    // effect only once the event loop runs.
    void reply(quint8 type, const QByteArray &payload) { m_receiver->send(type, payload); }
    bool finishes(const std::shared_ptr<Outcome> &outcome) { return spinUntil([&] { return outcome->finished; }, 30s); }

    test::RelaySessionFixture m_relay;
    std::shared_ptr<SecureChannel> m_sender;
    std::shared_ptr<SecureChannel> m_receiver;
    // Shared with the reading coroutines, which may still hold it when the fixture goes away.
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    std::shared_ptr<std::shared_ptr<OutgoingFileTransfer>> m_current =
        std::make_shared<std::shared_ptr<OutgoingFileTransfer>>();
    QTemporaryDir m_files;
};

TEST_F(OutgoingFileTransferTest, SizesAroundTheChunkSizeArriveWholeInBoundedChunks) {
    // One byte, one less than a chunk, exactly one chunk, one more, and three full chunks.
    for (const qsizetype size : {qsizetype(1), qsizetype(16383), qsizetype(16384), qsizetype(16385),
                                 qsizetype(3 * 16384)}) {
        SCOPED_TRACE(size);
        // The same channel serves every size, so without clearing, front() would still be the
        // first round's offer and the counts would add up.
        m_inbox->packets.clear();
        const QByteArray content = randomBytes(size);
        std::vector<qint64> progress;
        auto transfer = OutgoingFileTransfer::create(m_sender, [&](const QString &name, qint64 sent, qint64 total) {
            EXPECT_EQ(name, QStringLiteral("datos.bin"));
            EXPECT_EQ(total, size);
            progress.push_back(sent);
        });
        // With a destination the offer goes out as fileOfferWithPath and the chunks follow without
        // waiting: no accept is sent anywhere in this test.
        const auto outcome = start(transfer, writeFile(QStringLiteral("datos.bin"), content), QStringLiteral("/dest"));
        ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileComplete) == 1; }, 30s));
        EXPECT_FALSE(outcome->finished); // waits for the receiver's confirmation

        // A reference into the vector, which holds only while nothing is appended; the event loop
        // must not run between here and its last use.
        const RemotePacket &offer = m_inbox->packets.front();
        ASSERT_EQ(offer.type, PacketType::fileOfferWithPath);
        EXPECT_EQ(RemoteFileOffer::decodeV2(offer.payload),
                  (RemoteFileOffer{transfer->transferId(), QStringLiteral("datos.bin"), size, QStringLiteral("/dest")}));
        const int chunks = m_inbox->count(PacketType::fileChunk);
        // Rounds up: 16385 + 16383 = 32768 gives 2 chunks, while 16384 + 16383 = 32767 gives 1.
        EXPECT_EQ(chunks, (size + 16383) / 16384); // a multiple of 16,384 ends with a full chunk
        for (const RemotePacket &p : m_inbox->packets) {
            if (p.type != PacketType::fileChunk) continue;
            EXPECT_EQ(packetTransferId(p.payload), transfer->transferId());
            // More than the bare id, so a file that ends on a chunk boundary is not followed by an
            // empty chunk.
            EXPECT_GT(p.payload.size(), 4);
            EXPECT_LE(p.payload.size(), 4 + 16384);
        }
        EXPECT_EQ(m_inbox->chunkData(), content);
        // Progress is reported once per chunk, with the running total, so the last value equals
        // the file size.
        EXPECT_EQ(qsizetype(progress.size()), qsizetype(chunks));
        EXPECT_EQ(progress.back(), size);

        reply(PacketType::fileComplete, encodeTransferId(transfer->transferId() + 1)); // another transfer's
        reply(PacketType::fileComplete, encodeTransferId(transfer->transferId()));
        ASSERT_TRUE(finishes(outcome));
        EXPECT_EQ(outcome->error, QString());
    }
}

TEST_F(OutgoingFileTransferTest, FirstVersionOfferWaitsForTheAcceptBeforeAnyChunk) {
    auto transfer = OutgoingFileTransfer::create(m_sender);
    const auto outcome = start(transfer, writeFile(QStringLiteral("a.txt"), "hola"), std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileOffer) == 1; }, 20s));
    const auto offer = RemoteFileOffer::decode(m_inbox->packets.front().payload);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->length, 4);
    // A round trip on the same lanes: had a chunk been sent before the accept, it would be here.
    test::spinFor(300ms);
    EXPECT_EQ(m_inbox->count(PacketType::fileChunk), 0);

    reply(PacketType::fileAccept, encodeTransferId(offer->id));
    ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileComplete) == 1; }, 20s));
    EXPECT_EQ(m_inbox->chunkData(), QByteArray("hola"));
    reply(PacketType::fileComplete, encodeTransferId(offer->id));
    ASSERT_TRUE(finishes(outcome));
    EXPECT_EQ(outcome->error, QString());
}

TEST_F(OutgoingFileTransferTest, NoAcceptInTimeFailsAndTellsTheReceiver) {
    // Shortens only the wait for the accept and leaves the other limits at their defaults. No
    // destination is given, so the transfer does wait for one.
    auto transfer = OutgoingFileTransfer::create(m_sender, {}, OutgoingTransferLimits{.accept = 300ms});
    const auto outcome = start(transfer, writeFile(QStringLiteral("a.txt"), "hola"), std::nullopt);
    ASSERT_TRUE(finishes(outcome));
    EXPECT_EQ(outcome->error, QStringLiteral("File offer was not accepted in time"));
    ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileCancel) == 1; }, 20s));
    EXPECT_EQ(m_inbox->count(PacketType::fileChunk), 0);
    // The cancel is the last packet to arrive, since the transfer had already failed when it was
    // sent.
    EXPECT_EQ(packetTransferId(m_inbox->packets.back().payload), transfer->transferId());
}

TEST_F(OutgoingFileTransferTest, TwoGibibytesAreOfferedAndOneByteMoreIsRefusedBeforeSending) {
    // 2^31 bytes, the largest size allowed; the limit itself passes and limit + 1 does not.
    const qint64 limit = qint64(1) << 31;
    auto tooBig = OutgoingFileTransfer::create(m_sender);
    const auto refused = start(tooBig, sparseFile(QStringLiteral("big+1"), limit + 1), std::nullopt);
    ASSERT_TRUE(finishes(refused));
    EXPECT_EQ(refused->error, QStringLiteral("El archivo debe pesar entre 1 byte y 2 GB."));
    auto empty = OutgoingFileTransfer::create(m_sender);
    // Offered with a destination, so the size rule is checked for both kinds of offer.
    const auto emptyOutcome = start(empty, writeFile(QStringLiteral("vacio"), {}), QStringLiteral("/d"));
    ASSERT_TRUE(finishes(emptyOutcome));
    EXPECT_EQ(emptyOutcome->error, QStringLiteral("El archivo debe pesar entre 1 byte y 2 GB."));

    auto transfer = OutgoingFileTransfer::create(m_sender);
    const auto outcome = start(transfer, sparseFile(QStringLiteral("big"), limit), std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileOffer) == 1; }, 20s));
    // The inbox has not been cleared since the start of the test, so a single packet covers all
    // three transfers.
    EXPECT_EQ(m_inbox->packets.size(), 1u); // the refused ones sent nothing
    EXPECT_EQ(RemoteFileOffer::decode(m_inbox->packets.front().payload)->length, limit);

    // A cancel for another id changes nothing; ours ends the wait with its reason intact.
    transfer->cancel(encodeTransferId(transfer->transferId() + 1) + "otro");
    EXPECT_FALSE(transfer->isCancelled());
    // The payload is the 4-byte id followed by the reason in UTF-8. The accented letters would
    // come out wrong if it were read in another encoding.
    reply(PacketType::fileCancel,
          encodeTransferId(transfer->transferId()) + QStringLiteral("Sin espacio en el disco: ñandú").toUtf8());
    ASSERT_TRUE(finishes(outcome));
    EXPECT_EQ(outcome->error, QStringLiteral("Sin espacio en el disco: ñandú"));
}

TEST_F(OutgoingFileTransferTest, RemoteCancelWithoutReasonUsesTheDefaultText) {
    auto transfer = OutgoingFileTransfer::create(m_sender);
    const auto outcome = start(transfer, writeFile(QStringLiteral("a"), "x"), std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileOffer) == 1; }, 20s));
    // Just the id, with no text behind it, which is what selects the default message.
    reply(PacketType::fileCancel, encodeTransferId(transfer->transferId()));
    ASSERT_TRUE(finishes(outcome));
    EXPECT_EQ(outcome->error, QStringLiteral("El equipo remoto canceló la transferencia."));
    EXPECT_EQ(m_inbox->count(PacketType::fileCancel), 0); // a remote cancel is not echoed
}

TEST_F(OutgoingFileTransferTest, LocalCancelMidStreamStopsTheChunksAndSendsOneCancel) {
    auto transfer = OutgoingFileTransfer::create(m_sender);
    // 64 MiB make 4096 chunks, enough for the stream to be still running when the cancel comes.
    const auto outcome = start(transfer, sparseFile(QStringLiteral("big"), 64 << 20), QStringLiteral("/d"));
    // Waiting for two chunks makes sure the cancel hits a running stream and not the offer.
    ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileChunk) >= 2; }, 20s));
    auto cancelTwice = [&]() -> QCoro::Task<void> {
        // The second call must complete without sending anything, which the count of cancel
        // packets confirms.
        co_await transfer->cancelTransfer();
        co_await transfer->cancelTransfer();
    };
    runTask(cancelTwice(), 20s);
    ASSERT_TRUE(finishes(outcome));
    // The local caller gets a shorter text than the reason sent to the receiver, which is checked
    // below.
    EXPECT_EQ(outcome->error, QStringLiteral("Transferencia cancelada."));
    ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileCancel) == 1; }, 20s));
    // Counted once the cancel has arrived. Packets are recorded in order, so a chunk sent after it
    // would raise this number during the wait below.
    const int chunksAtCancel = m_inbox->count(PacketType::fileChunk);
    EXPECT_LT(chunksAtCancel, (64 << 20) / 16384);
    const auto cancel = std::find_if(m_inbox->packets.begin(), m_inbox->packets.end(),
                                     [](const RemotePacket &p) { return p.type == PacketType::fileCancel; });
    EXPECT_EQ(cancel->payload,
              encodeTransferId(transfer->transferId()) + QStringLiteral("Transferencia cancelada por el usuario.").toUtf8());
    // Nothing follows the cancel: no second one, no chunk after the stop.
    test::spinFor(300ms);
    EXPECT_EQ(m_inbox->count(PacketType::fileCancel), 1);
    EXPECT_EQ(m_inbox->count(PacketType::fileChunk), chunksAtCancel);
}

// ---- Incoming ------------------------------------------------------------------------------

class IncomingFileTransferTest : public ::testing::Test {
protected:
    QString path(const QString &name) const { return m_folder.filePath(name); }
    // The marker text tells a file that cannot be opened from one that is empty.
    static QByteArray contentOf(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }
    QTemporaryDir m_folder;
};

TEST_F(IncomingFileTransferTest, WholeFilesAreKeptAndShortOrOverlongOnesAreNot) {
    {
        IncomingFileTransfer empty({1, QStringLiteral("e"), 0, std::nullopt}, path(QStringLiteral("e")));
        // An announced length of 0 is complete without a single add(). The inner scope then
        // destroys the object, showing that a successfully closed file outlives it.
        EXPECT_TRUE(runTask(empty.close()));
    }
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("e"))));
    {
        IncomingFileTransfer whole({2, QStringLiteral("w"), 5, std::nullopt}, path(QStringLiteral("w")));
        EXPECT_TRUE(whole.add("abc"));
        EXPECT_TRUE(whole.add("de"));
        EXPECT_FALSE(whole.add("f")); // past the announced size: nothing written
        EXPECT_EQ(whole.bytesReceived(), 5);
        // The refused chunk did not harm the transfer: 5 of 5 bytes are in, so close() still
        // succeeds.
        EXPECT_TRUE(runTask(whole.close()));
    }
    EXPECT_EQ(contentOf(path(QStringLiteral("w"))), QByteArray("abcde"));

    IncomingFileTransfer overlong({3, QStringLiteral("o"), 3, std::nullopt}, path(QStringLiteral("o")));
    EXPECT_TRUE(overlong.add("ab"));
    // 2 + 2 is more than 3, so the chunk is refused as a whole; the one byte that would still fit
    // is not taken. The count stays at 2, and close() reports the file as incomplete.
    EXPECT_FALSE(overlong.add("cd"));
    EXPECT_EQ(overlong.bytesReceived(), 2);
    EXPECT_FALSE(runTask(overlong.close()));
    // Removes the file while the object still exists, without relying on its destructor.
    overlong.discard();
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("o"))));
}

TEST_F(IncomingFileTransferTest, AFileThatHasContentIsReplacedNotOverwrittenInPlace) {
    {
        QFile old(path(QStringLiteral("r")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old content, longer than the new one");
    }
    {
        // The new content is shorter than the old, so writing over it in place would leave the old
        // tail behind "new".
        IncomingFileTransfer replaced({1, QStringLiteral("r"), 3, std::nullopt}, path(QStringLiteral("r")));
        EXPECT_TRUE(replaced.add("new"));
        EXPECT_TRUE(runTask(replaced.close()));
    }
    EXPECT_EQ(contentOf(path(QStringLiteral("r"))), QByteArray("new"));
}

TEST_F(IncomingFileTransferTest, ATransferDroppedBeforeItsEndLeavesNoFile) {
    {
        // Never closed: leaving the scope with 3 of 10 bytes is what removes the file.
        IncomingFileTransfer dropped({1, QStringLiteral("d"), 10, std::nullopt}, path(QStringLiteral("d")));
        EXPECT_TRUE(dropped.add("abc"));
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("d"))));
    {
        IncomingFileTransfer shortFile({2, QStringLiteral("s"), 10, std::nullopt}, path(QStringLiteral("s")));
        EXPECT_TRUE(shortFile.add("abc"));
        // close() returning false does not keep the partial file either; it is gone once the
        // object is.
        EXPECT_FALSE(runTask(shortFile.close()));
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("s"))));
    // The constructor opens the file itself and does not create missing parent folders, so the
    // failure comes before any chunk.
    EXPECT_THROW(IncomingFileTransfer({3, QStringLiteral("x"), 1, std::nullopt}, path(QStringLiteral("no/such/x"))),
                 OstrelError);
}

TEST_F(IncomingFileTransferTest, TwoOffersOfOneNameArrivingTogetherWriteTwoFiles) {
    qputenv("USERPROFILE", m_folder.path().toUtf8());
    const RemoteFileOffer first{1, QStringLiteral("foto.jpg"), 4, std::nullopt};
    const RemoteFileOffer second{2, QStringLiteral("foto.jpg"), 4, std::nullopt};
    // createIncomingFile() already creates the file, so the second offer finds the name taken
    // although no data has arrived. Both transfers then open a file that exists and is empty.
    IncomingFileTransfer a(first, createIncomingFile(first));
    IncomingFileTransfer b(second, createIncomingFile(second));
    ASSERT_NE(a.path(), b.path());
    // Interleaved chunks, as they arrive from the peer.
    EXPECT_TRUE(a.add("AA"));
    // Two chunks for the second file fall between those of the first, so data written to the wrong
    // file would change the final contents.
    EXPECT_TRUE(b.add("bb"));
    EXPECT_TRUE(b.add("bb"));
    EXPECT_TRUE(a.add("AA"));
    EXPECT_TRUE(runTask(a.close()));
    EXPECT_TRUE(runTask(b.close()));
    EXPECT_EQ(contentOf(a.path()), QByteArray("AAAA"));
    EXPECT_EQ(contentOf(b.path()), QByteArray("bbbb"));
    qunsetenv("USERPROFILE");
}

} // namespace
} // namespace ostrel
