// The viewer's file actions over a real relayed session lane, with the host's side played by the
// test through the product's own codecs.
#include "base/errors.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "transfer/file_transfer_messages.h"
#include "viewer/viewer_file_transfers.h"

#include "network/relay_session_fixture.h"
#include "support/coro_test.h"
#include "support/files/file_size_limit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QString kPassword = QStringLiteral("secreto1");

// Each test plays the host by hand: it sends packets on `host` and reads what the viewer answered
// from `hostPackets`, while `files` is fed by `viewerLoop`. Everything runs on the test's own
// event loop, so progress happens only inside `spinUntil` and `runTask`.
class ViewerFileTransfersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid() && elsewhere.isValid());
        // The default download folder is derived from this variable, so pointing it at the
        // temporary home keeps received files out of the real user's folders. `defaultFolder`
        // computes the same path for the checks.
        qputenv("USERPROFILE", home.path().toUtf8());
        const ApprovedSession session = relay.approveSession();
        lanes = relay.openLanes(session);
        viewer = runTask(SecureChannel::create(lanes.viewer, kPassword, session.sessionId), 20s);
        // The hello has to go out before the host's end is set up: `acceptFirstPacket` builds the
        // host channel from the first packet that arrives, trying the passwords in its list.
        viewer->send(PacketType::hello, kHelloPayload.toByteArray());
        host = runTask(SecureChannel::acceptFirstPacket(lanes.host, {kPassword}, session.sessionId), 20s).channel;

        ViewerFileHooks hooks;
        // Texts meant for the user are collected in `messages`, where the download test looks for
        // the final notice.
        hooks.showMessage = [this](const QString &text) { messages << text; };
        hooks.sessionEnded = [] { return false; };
        ViewerFileTimings timings;
        // Short enough that the listing test can let a request go unanswered and see it time out,
        // well inside its own 30 s wait.
        timings.listingLimit = 3s;
        files = ViewerFileTransfers::create(viewer, hooks, timings);
        // Both loops start at the call and run up to their first wait for a packet. The returned
        // tasks are dropped on purpose; the coroutines carry on until their channel closes.
        viewerLoop();
        hostLoop();
    }

    // Closing the channels makes the pending `receive` calls throw, which is how both loops end.
    // Some tests have already called `dispose` themselves, so it must tolerate a second call.
    void TearDown() override
    {
        files->dispose();
        viewer->close();
        host->close();
        // The environment belongs to the whole process, so a later test must not inherit a path to
        // a folder that is deleted along with `home`.
        qunsetenv("USERPROFILE");
    }

    // The session's relay loop: each file packet handled before the next is read.
    QCoro::Task<void> viewerLoop()
    {
        // Local copies live in the coroutine's frame, so the channel and the handler stay alive
        // while the loop is suspended, even if the fixture lets go of its own pointers.
        const auto channel = viewer;
        const auto handler = files;
        try {
            for (;;) {
                RemotePacket packet = co_await channel->receive();
                co_await handler->handlePacket(std::move(packet));
            }
        } catch (const std::exception &) {
            // The lane closed at the end of the test.
        }
    }

    // Keeps every packet in order of arrival and removes none, so the `skip` arguments in the
    // tests count from the start of the session, not from the last look.
    QCoro::Task<void> hostLoop()
    {
        const auto channel = host;
        try {
            for (;;)
                hostPackets.push_back(co_await channel->receive());
        } catch (const std::exception &) {
        }
    }

    // Waits for the host to receive a packet of `type` (beyond the first `skip` of them).
    RemotePacket hostReceived(quint8 type, size_t skip = 0)
    {
        // A copy rather than a pointer into `hostPackets`, because the vector may reallocate as
        // further packets arrive.
        std::optional<RemotePacket> found;
        spinUntil(
            [&] {
                size_t seen = 0;
                // `seen` advances only on packets of the wanted type, since the type is compared
                // first. With accept, complete, complete in the list, asking for complete with
                // `skip` 1 gives the third packet.
                for (const RemotePacket &p : hostPackets)
                    if (p.type == type && seen++ == skip) {
                        found = p;
                        return true;
                    }
                return false;
            },
            20s);
        // GoogleTest's ASSERT macros need a function returning void, so a timeout is thrown
        // instead and fails the test with the packet type in the message.
        if (!found)
            throw std::runtime_error("the host received no packet of type " + std::to_string(type));
        return *found;
    }
    size_t hostCount(quint8 type) const
    {
        return size_t(std::count_if(hostPackets.begin(), hostPackets.end(),
                                    [&](const RemotePacket &p) { return p.type == type; }));
    }

    // Runs `task` in the background; the outcome lands in `outcome` ("ok" or the failure text).
    template <typename T>
    void start(QCoro::Task<T> task, std::optional<QString> &outcome)
    {
        // The lambda captures nothing and takes the task and the pointer as parameters, which are
        // kept in the coroutine's frame; captures would die with the temporary lambda at the first
        // suspension. `outcome` is written through that pointer, so it must outlive the task:
        // tests wait for it before returning.
        [](QCoro::Task<T> t, std::optional<QString> *out) -> QCoro::Task<void> {
            try {
                co_await std::move(t);
                *out = QStringLiteral("ok");
            } catch (const std::exception &error) {
                *out = describeException(error);
            }
        }(std::move(task), &outcome);
    }

    // The packet type and the encoding must change together: an offer with a destination uses the
    // V2 form, one without uses the plain form. Returns once the packet is written.
    void offer(quint32 id, const QString &name, qint64 length, std::optional<QString> destination)
    {
        RemoteFileOffer o{id, name, length, destination};
        runTask(host->send(destination ? PacketType::fileOfferWithPath : PacketType::fileOffer,
                           destination ? o.encodeV2() : o.encode())
                    .wait(),
                20s);
    }
    // Each chunk is written before the next packet is queued, as a real sender does: chunks go
    // at background priority and a later complete or cancel would overtake them.
    void chunk(quint32 id, const QByteArray &data)
    {
        runTask(host->send(PacketType::fileChunk, encodeTransferId(id) + data).wait(), 20s);
    }

    QString defaultFolder() const { return QDir(home.path()).filePath(QStringLiteral("Downloads/OstrelDesk")); }

    RelaySessionFixture relay;
    LanePair lanes;
    std::shared_ptr<SecureChannel> viewer;
    std::shared_ptr<SecureChannel> host;
    std::shared_ptr<ViewerFileTransfers> files;
    std::vector<RemotePacket> hostPackets;
    QStringList messages;
    QTemporaryDir home;
    QTemporaryDir elsewhere;
};

TEST_F(ViewerFileTransfersTest, ListingsAreMatchedByIdAndALateAnswerIsIgnored)
{
    std::optional<QString> first, second;
    std::optional<FileManagerListing> firstListing, secondListing;
    // The coroutine reaches `files` through the lambda object's captured `this`, so `list` has to
    // remain a named local for as long as any of its listings is running.
    auto list = [this](QString path, std::optional<FileManagerListing> *into) -> QCoro::Task<void> {
        *into = co_await files->requestRemoteDirectory(path);
    };
    start(list(QString(), &firstListing), first);
    start(list(kDriveListMarker.toString(), &secondListing), second);
    const auto a = decodeDirectoryRequest(hostReceived(PacketType::directoryRequest, 0).payload);
    const auto b = decodeDirectoryRequest(hostReceived(PacketType::directoryRequest, 1).payload);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(a->path, QString());
    EXPECT_EQ(b->id, 2);
    EXPECT_EQ(b->path, kDriveListMarker.toString());

    RemoteDirectoryListing drives{kDriveListMarker.toString(), {{QStringLiteral("/"), QStringLiteral("/"), true, 0}}};
    // The second request is answered first, so matching answers by order of arrival instead of by
    // id would complete the wrong listing.
    host->send(PacketType::directoryResponse, encodeDirectoryResponse(2, drives));
    ASSERT_TRUE(spinUntil([&] { return second.has_value(); }, 20s));
    EXPECT_EQ(*second, QStringLiteral("ok"));
    ASSERT_EQ(secondListing->entries.size(), 1u);
    EXPECT_TRUE(secondListing->entries[0].isDirectory);
    EXPECT_FALSE(first) << "id 2's answer must not complete id 1";

    // Id 1 is never answered: it times out, and a late answer changes nothing.
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }, 30s));
    EXPECT_NE(*first, QStringLiteral("ok"));
    // This goes ahead of the answer to id 3 on the same lane, so by the time the third listing
    // completes the stale answer has already been handled.
    host->send(PacketType::directoryResponse, encodeDirectoryResponse(1, drives));
    std::optional<QString> third;
    std::optional<FileManagerListing> thirdListing;
    start(list(QStringLiteral("/srv"), &thirdListing), third);
    const auto c = decodeDirectoryRequest(hostReceived(PacketType::directoryRequest, 2).payload);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, 3);
    host->send(PacketType::directoryResponse,
               encodeDirectoryResponse(3, RemoteDirectoryListing{QStringLiteral("/srv"), {}}));
    ASSERT_TRUE(spinUntil([&] { return third.has_value(); }, 20s));
    // The late answer carried the drive marker as its path; seeing "/srv" here shows that it was
    // not taken for the third listing.
    EXPECT_EQ(thirdListing->path, QStringLiteral("/srv"));
}

TEST_F(ViewerFileTransfersTest, ADownloadArrivesWholeInTheChosenFolderWithRisingProgress)
{
    std::vector<double> fractions;
    std::optional<QString> outcome;
    start(files->downloadRemoteFile(QStringLiteral("/srv/informe.pdf"), elsewhere.path(),
                                    [&](double f) { fractions.push_back(f); }),
          outcome);
    const auto request = decodeDownloadRequest(hostReceived(PacketType::downloadRequest).payload);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->source, QStringLiteral("/srv/informe.pdf"));
    EXPECT_EQ(request->destination, elsewhere.path());

    std::optional<QString> second;
    start(files->downloadRemoteFile(QStringLiteral("/srv/otro"), elsewhere.path(), {}), second);
    // Checked without spinning: the refusal of a second download is already there when `start`
    // returns, before any packet is exchanged.
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, QStringLiteral("Ya hay una descarga en curso."));

    // 40000 bytes make two full chunks of 16384 and a last one of 7232. Neighbouring bytes differ,
    // so content displaced by a byte or two would fail the comparison.
    QByteArray content(40000, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + 3);
    // The host echoes the destination from the request; that is what lets the file land in the
    // chosen folder instead of the default one.
    offer(77, QStringLiteral("informe.pdf"), content.size(), request->destination);
    for (qsizetype at = 0; at < content.size(); at += 16384)
        chunk(77, content.mid(at, 16384));
    host->send(PacketType::fileComplete, encodeTransferId(77));
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 20s));
    EXPECT_EQ(*outcome, QStringLiteral("ok"));
    EXPECT_EQ(packetTransferId(hostReceived(PacketType::fileAccept).payload), 77u);
    EXPECT_EQ(packetTransferId(hostReceived(PacketType::fileComplete).payload), 77u);

    QFile arrived(QDir(elsewhere.path()).filePath(QStringLiteral("informe.pdf")));
    ASSERT_TRUE(arrived.open(QIODevice::ReadOnly));
    EXPECT_EQ(arrived.readAll(), content);
    // One report per chunk, as each one crosses into a new percentage: 0.4096, 0.8192 and 1.0.
    ASSERT_EQ(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_EQ(messages.back(), QStringLiteral("Archivo recibido correctamente: informe.pdf"));
    EXPECT_FALSE(files->transferName());
    EXPECT_FALSE(files->downloadPending());
}

// A big file comes in thousands of chunks; the window shows each whole percentage (and a
// stalled one after a while), not each chunk.
TEST_F(ViewerFileTransfersTest, ProgressOfAFileInManyChunksIsShownPerPercentage)
{
    std::vector<double> fractions;
    std::optional<QString> outcome;
    start(files->downloadRemoteFile(QStringLiteral("/srv/grande.bin"), elsewhere.path(),
                                    [&](double f) { fractions.push_back(f); }),
          outcome);
    const auto request = decodeDownloadRequest(hostReceived(PacketType::downloadRequest).payload);
    ASSERT_TRUE(request);
    constexpr int kChunks = 1000; // a tenth of a percent each
    const QByteArray piece(64, 'g');
    QElapsedTimer clock;
    // Started before the offer, so the measured time covers every progress report and the bound
    // derived from it below cannot come out too low.
    clock.start();
    offer(78, QStringLiteral("grande.bin"), qint64(kChunks) * piece.size(), request->destination);
    for (int i = 0; i < kChunks; ++i)
        chunk(78, piece);
    host->send(PacketType::fileComplete, encodeTransferId(78));
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 30s));
    const qint64 elapsedMs = clock.elapsed();
    EXPECT_EQ(*outcome, QStringLiteral("ok"));
    EXPECT_EQ(QFileInfo(QDir(elsewhere.path()).filePath(QStringLiteral("grande.bin"))).size(), kChunks * 64);
    // Every percentage from 0 to 100 is crossed; beyond those, one report per 200 ms at most.
    EXPECT_GE(fractions.size(), 100u);
    // The bound grows with the time taken: a run of 1000 ms allows 101 + 5 + 1 = 107 reports, far
    // below the 1000 that one per chunk would give.
    EXPECT_LE(qint64(fractions.size()), 101 + elapsedMs / 200 + 1);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST_F(ViewerFileTransfersTest, TheHostsRefusalOfADownloadIsTheFailure)
{
    // The host's reason is shown word for word; a cancel without one falls back to a general text.
    const std::pair<QByteArray, QString> cases[] = {
        {QStringLiteral("El archivo no existe: /srv/nada").toUtf8(), QStringLiteral("El archivo no existe: /srv/nada")},
        {QByteArray(), QStringLiteral("El equipo remoto no pudo enviar el archivo.")},
    };
    size_t n = 0;
    for (const auto &[reason, shown] : cases) {
        std::optional<QString> outcome;
        start(files->downloadRemoteFile(QStringLiteral("/srv/nada"), elsewhere.path(), {}), outcome);
        // Earlier requests stay in `hostPackets`, so `n` moves on with each case to pick the
        // request just made.
        const auto request = decodeDownloadRequest(hostReceived(PacketType::downloadRequest, n++).payload);
        ASSERT_TRUE(request);
        // No file has been offered yet, so the cancel carries the id of the request itself, and
        // that is how the viewer ties it to the waiting download.
        host->send(PacketType::fileCancel, encodeTransferId(quint32(request->id)) + reason);
        ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 20s));
        EXPECT_EQ(*outcome, shown);
    }
}

TEST_F(ViewerFileTransfersTest, AnOfferNamingAFolderNobodyAskedForLandsInTheDefaultFolder)
{
    // Unsolicited, and while a download to another folder waits: both go to the default folder.
    offer(5, QStringLiteral("intruso.txt"), 3, elsewhere.path());
    chunk(5, "abc");
    host->send(PacketType::fileComplete, encodeTransferId(5));
    // Waits until the first file is finished, so that the next offer meets a waiting download and
    // no active transfer.
    hostReceived(PacketType::fileComplete);

    std::optional<QString> outcome;
    start(files->downloadRemoteFile(QStringLiteral("/srv/a.txt"), elsewhere.path(), {}), outcome);
    hostReceived(PacketType::downloadRequest);
    // This destination differs from both the default folder and the one the waiting download asked
    // for, so the offer must not be taken as that download's answer.
    offer(6, QStringLiteral("b.txt"), 2, QDir(home.path()).filePath(QStringLiteral("otra")));
    chunk(6, "de");
    host->send(PacketType::fileComplete, encodeTransferId(6));
    hostReceived(PacketType::fileComplete, 1);

    EXPECT_TRUE(QFile::exists(QDir(defaultFolder()).filePath(QStringLiteral("intruso.txt"))));
    EXPECT_TRUE(QFile::exists(QDir(defaultFolder()).filePath(QStringLiteral("b.txt"))));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    EXPECT_FALSE(QDir(home.path()).exists(QStringLiteral("otra")));
    files->dispose(); // ends the download that still waits
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 20s));
}

TEST_F(ViewerFileTransfersTest, CancelsAndShortFilesLeaveNoPartialFile)
{
    // The user cancels a download whose file is arriving.
    std::optional<QString> cancelled;
    start(files->downloadRemoteFile(QStringLiteral("/srv/grande"), elsewhere.path(), {}), cancelled);
    hostReceived(PacketType::downloadRequest, 0);
    offer(11, QStringLiteral("grande"), 100000, elsewhere.path());
    chunk(11, QByteArray(16384, 'x'));
    // Progress has no value before a transfer starts. Waiting for it to pass zero (16384 of 100000
    // gives about 0.16) makes sure that the cancel hits a file already being written.
    ASSERT_TRUE(spinUntil([&] { return files->transferProgress().value_or(0) > 0; }, 20s));
    files->cancelDownload();
    const RemotePacket cancel = hostReceived(PacketType::fileCancel);
    EXPECT_EQ(packetTransferId(cancel.payload), 11u);
    // The payload is the transfer id in four bytes followed by the reason in UTF-8.
    EXPECT_EQ(cancel.payload.mid(4), QStringLiteral("Transferencia cancelada por el usuario.").toUtf8());
    ASSERT_TRUE(spinUntil([&] { return cancelled.has_value(); }, 20s));
    EXPECT_EQ(*cancelled, QStringLiteral("Transferencia cancelada."));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());

    // The host cancels a file it was sending.
    std::optional<QString> remoteCancel;
    start(files->downloadRemoteFile(QStringLiteral("/srv/x"), elsewhere.path(), {}), remoteCancel);
    hostReceived(PacketType::downloadRequest, 1);
    offer(12, QStringLiteral("x"), 10, elsewhere.path());
    chunk(12, "12345");
    host->send(PacketType::fileCancel, encodeTransferId(12));
    ASSERT_TRUE(spinUntil([&] { return remoteCancel.has_value(); }, 20s));
    EXPECT_EQ(*remoteCancel, QStringLiteral("El equipo remoto canceló la transferencia."));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());

    // A file shorter than announced at completion.
    std::optional<QString> shortFile;
    start(files->downloadRemoteFile(QStringLiteral("/srv/y"), elsewhere.path(), {}), shortFile);
    hostReceived(PacketType::downloadRequest, 2);
    offer(13, QStringLiteral("y"), 10, elsewhere.path());
    chunk(13, "12345");
    host->send(PacketType::fileComplete, encodeTransferId(13));
    ASSERT_TRUE(spinUntil([&] { return shortFile.has_value(); }, 20s));
    EXPECT_EQ(*shortFile, QStringLiteral("La transferencia quedó incompleta."));
    // The viewer's first cancel was for id 11. That its second is for 13 also shows that it sent
    // none back when the host cancelled 12.
    EXPECT_EQ(packetTransferId(hostReceived(PacketType::fileCancel, 1).payload), 13u);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    EXPECT_FALSE(files->transferName());

    // With nothing active and nothing pending, a cancel sends nothing.
    // (A listing request sent after it is the marker: the lane keeps their order.)
    const size_t cancels = hostCount(PacketType::fileCancel);
    files->cancelDownload();
    std::optional<QString> marker;
    start(files->requestRemoteDirectory(QString()), marker);
    hostReceived(PacketType::directoryRequest);
    EXPECT_EQ(hostCount(PacketType::fileCancel), cancels);
    // Nobody answers the marker listing; disposing ends it, so that `marker` is written before it
    // goes out of scope.
    files->dispose();
    ASSERT_TRUE(spinUntil([&] { return marker.has_value(); }, 20s));
}

TEST_F(ViewerFileTransfersTest, ADiskThatFillsUpEndsTheDownloadWithNoPartialFile)
{
    std::optional<QString> outcome;
    start(files->downloadRemoteFile(QStringLiteral("/srv/grande"), elsewhere.path(), {}), outcome);
    hostReceived(PacketType::downloadRequest);
    constexpr int kChunks = 20;
    {
        // The limit is 65536 bytes against an announced 327680, so the fifth chunk no longer fits.
        // It holds only within this block and is lifted before the checks that follow.
        test::FileSizeLimit disk(4 * 16384); // the disk takes four chunks
        ASSERT_TRUE(disk.active());
        offer(21, QStringLiteral("grande"), kChunks * 16384, elsewhere.path());
        for (int i = 0; i < kChunks; ++i)
            chunk(21, QByteArray(16384, char('a' + i)));
        // The host sends everything and completes as if nothing had happened; the viewer must
        // still report failure, with a cancel and no completion of its own.
        host->send(PacketType::fileComplete, encodeTransferId(21));
        ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 20s));
    }
    EXPECT_EQ(*outcome, QStringLiteral("La transferencia quedó incompleta."));
    EXPECT_EQ(packetTransferId(hostReceived(PacketType::fileCancel).payload), 21u);
    EXPECT_EQ(hostCount(PacketType::fileComplete), 0u);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    EXPECT_FALSE(files->transferName());
}

TEST_F(ViewerFileTransfersTest, DisposalEndsEveryWaitWithTheSessionClosedText)
{
    std::optional<QString> listing, download;
    start(files->requestRemoteDirectory(QString()), listing);
    start(files->downloadRemoteFile(QStringLiteral("/srv/z"), elsewhere.path(), {}), download);
    hostReceived(PacketType::downloadRequest);
    offer(21, QStringLiteral("z"), 10, elsewhere.path());
    chunk(21, "123");
    // Once the transfer has a name the file is active, so disposal meets two kinds of wait at
    // once: a listing without an answer and a download partly received.
    ASSERT_TRUE(spinUntil([&] { return files->transferName().has_value(); }, 20s));
    files->dispose();
    ASSERT_TRUE(spinUntil([&] { return listing && download; }, 20s));
    EXPECT_EQ(*listing, QStringLiteral("La sesión fue cerrada."));
    EXPECT_EQ(*download, QStringLiteral("La sesión fue cerrada."));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

} // namespace
} // namespace ostrel::test
