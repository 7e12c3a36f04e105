// The hosted session's file services over real relay lanes of the real server, with the real
// core on an X server of the test's own; the viewer's side is a secure channel driven by the test.

#include "host/hosted_session.h"

#include "core/native_desktop_core.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "transfer/file_transfer_messages.h"

#include "network/relay_session_fixture.h"
#include "support/coro_test.h"
#include "support/files/file_size_limit.h"
#include "x_display_fixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// Exercises a hosted session's folder listings, downloads and uploads by playing the viewer over
// an encrypted channel. For each test the fixture points the profile folder at a temporary
// directory, keys both channel ends, starts the session and leaves a coroutine appending every
// packet the viewer receives to a shared inbox. Tests send requests on the viewer's channel, then
// spin the event loop until the inbox holds the matching reply, and compare it or the files on
// disk. The inbox is not emptied between steps, so ids must be fresh within a test and packet
// counts add up. The profile variable has to be set before the session starts and put back after
// it is gone.
const QString kPassword = QStringLiteral("Hf7rWq2c");

struct Inbox {
    std::vector<RemotePacket> packets;
    // Set once the channel's receive has thrown; the fixture's destructor waits for it.
    bool ended = false;
    // The first packet of `type` that `matches`.
    std::optional<RemotePacket> find(quint8 type, const std::function<bool(const RemotePacket &)> &matches) const {
        // Searches from the oldest packet and returns a copy, which stays valid when the vector
        // grows during a later spin.
        for (const RemotePacket &p : packets)
            if (p.type == type && matches(p)) return p;
        return std::nullopt;
    }
    // Counts from the start of the test, so an expected number includes the packets of earlier
    // steps.
    int count(quint8 type) const {
        return int(std::count_if(packets.begin(), packets.end(), [&](const RemotePacket &p) { return p.type == type; }));
    }
};

// Takes both shared pointers by value: the coroutine's frame then owns the channel and the inbox
// for as long as it waits, whatever the fixture has dropped.
QCoro::Task<void> collect(std::shared_ptr<SecureChannel> channel, std::shared_ptr<Inbox> into) {
    try {
        // The loop has no exit of its own; it ends when receive throws, as it does once the
        // channel is closed.
        for (;;) into->packets.push_back(co_await channel->receive());
    } catch (const std::exception &) {
        into->ended = true;
    }
}

QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// The marker text keeps a file that cannot be opened distinct from an empty one, and shows up in
// the failure message.
QByteArray contentOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// The assertions need a void function and leave only this helper when they fail, not the calling
// test. The content is flushed and the file closed when `file` goes out of scope.
void writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

class HostedSessionFilesTest : public ::testing::Test {
protected:
    // DISPLAY is set before the first fixture is constructed, so the core loaded there finds the
    // private X server rather than the desktop's.
    static void SetUpTestSuite() {
        s_display = new test::XvfbDisplay(320, 240);
        setenv("DISPLAY", s_display->name().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // A stopped session's capture worker may still be inside a capture: it ends against the
        // live display, or it outlives the test and races the process's exit inside Xlib.
        ScreenCaptureWorker::waitForAllWorkersToEnd(std::chrono::seconds(10));
        delete s_display;
    }

    // Failures here are thrown because a constructor cannot use the ASSERT macros; GoogleTest
    // reports the exception as a failed test.
    HostedSessionFilesTest() : m_core(NativeDesktopCore::tryLoad()) {
        if (!m_core) throw std::runtime_error("the native core did not load beside the test");
        // Remembers whether the variable existed at all: an unset one leaves the optional empty,
        // and the destructor then unsets it instead of leaving an empty value.
        if (qEnvironmentVariableIsSet("USERPROFILE")) m_savedProfile = qgetenv("USERPROFILE");
        qputenv("USERPROFILE", m_home.path().toUtf8());

        const test::ApprovedSession session = m_relay.approveSession();
        const test::LanePair lanes = m_relay.openLanes(session);
        RemotePacket first;
        // The lambda and the locals it captures by reference must outlive the coroutine, so it has
        // a name and runTask drives it to its end in this scope.
        auto keyBoth = [&]() -> QCoro::Task<void> {
            m_viewer = co_await SecureChannel::create(lanes.viewer, kPassword, session.sessionId);
            const RemotePacket hello = helloPacket();
            // Sent before the host's side is awaited: acceptFirstPacket completes with the
            // viewer's first packet, and in this single coroutine nothing after that await could
            // send it.
            m_viewer->send(hello.type, hello.payload);
            const QStringList passwords{kPassword};
            AcceptedSecureChannel accepted =
                co_await SecureChannel::acceptFirstPacket(lanes.host, passwords, session.sessionId);
            m_host = accepted.channel;
            // Accepting has already taken the greeting off the channel, so it is kept and handed
            // to start below.
            first = accepted.firstPacket;
        };
        runTask(keyBoth(), 20s);
        // The null channel means there is no control lane, so requests and replies all share this
        // one. The callback notes that the session closed, not why.
        m_hosted = HostedSession::create(m_host, nullptr, *m_core, [this](std::exception_ptr) { m_closed = true; });
        m_hosted->start(first, std::nullopt);
        // The returned task is dropped on purpose: a QCoro task starts at once and runs on by
        // itself until the channel closes.
        collect(m_viewer, m_inbox);
        if (!spinUntil([&] { return m_hosted->isRunning(); }, 20s))
            throw std::runtime_error("the hosted session did not start");
    }
    ~HostedSessionFilesTest() override {
        // The upload test has already stopped its session by now, so this may be a second stop.
        runTask(m_hosted->stop(), 10s);
        // Both channels closed and the collector ended before the test is over: a collector
        // still waiting would hold its channel, and the channel its frame, for ever.
        runTask(m_viewer->close(), 5s);
        runTask(m_host->close(), 5s);
        // A capture in flight learns of the worker's end from the event loop: the session is
        // gone once its last task has ended.
        const std::weak_ptr<HostedSession> session = std::exchange(m_hosted, nullptr);
        // The exchanged pointer was a temporary, so the fixture holds no reference any more;
        // `session` expires when the session's own tasks let go of theirs.
        spinUntil([&] { return m_inbox->ended && session.expired(); }, 5s);
        if (m_savedProfile)
            qputenv("USERPROFILE", *m_savedProfile);
        else
            qunsetenv("USERPROFILE");
    }

    // Only queues the packet. Tests learn of its effect from a reply or from the session's state.
    void send(quint8 type, const QByteArray &payload) { m_viewer->send(type, payload); }
    // Chunks are background packets that a complete or cancel would overtake in the queue: a
    // sender waits until each chunk has gone out, as the product's sender does.
    void sendChunk(quint32 id, const QByteArray &data) {
        // A chunk is the 4-byte transfer id followed directly by the data, which is why readers of
        // these payloads use mid(4).
        runTask(m_viewer->send(PacketType::fileChunk, encodeTransferId(id) + data).wait(), 20s);
    }

    // Waits for the listing answering request `id`.
    RemoteDirectoryListing listingFor(qint64 id) {
        // Every pass rescans the whole inbox, so an answer that came before this call is found
        // too. Payloads that do not decode, and answers to other ids, are passed over.
        std::optional<DirectoryResponse> response;
        const bool arrived = spinUntil(
            [&] {
                for (const RemotePacket &p : m_inbox->packets) {
                    if (p.type != PacketType::directoryResponse) continue;
                    response = decodeDirectoryResponse(p.payload);
                    if (response && response->id == id) return true;
                }
                return false;
            },
            20s);
        if (!arrived) throw std::runtime_error("no listing for the request");
        return response->listing;
    }
    // The id must not have been used before in the test, or the older answer would be returned.
    RemoteDirectoryListing list(qint64 id, const QString &path) {
        send(PacketType::directoryRequest, encodeDirectoryRequest(id, path));
        return listingFor(id);
    }
    // Returns the first packet with both this type and this transfer id, or nothing after 20 s, so
    // callers assert on the result before reading it.
    std::optional<RemotePacket> waitFor(quint8 type, quint32 id) {
        std::optional<RemotePacket> found;
        spinUntil(
            [&] {
                found = m_inbox->find(type, [&](const RemotePacket &p) { return packetTransferId(p.payload) == id; });
                return found.has_value();
            },
            20s);
        return found;
    }
    // Where uploads offered without a destination folder are expected.
    QString downloads() const { return m_home.path() + QStringLiteral("/Downloads/OstrelDesk"); }

    test::RelaySessionFixture m_relay;
    // The session is created with *m_core, so the core is declared before m_hosted and destroyed
    // after it.
    std::unique_ptr<NativeDesktopCore> m_core;
    // Removed with everything in it when the fixture is destroyed, so no test sees another's
    // files.
    QTemporaryDir m_home;
    std::optional<QByteArray> m_savedProfile;
    std::shared_ptr<SecureChannel> m_viewer;
    std::shared_ptr<SecureChannel> m_host;
    std::shared_ptr<HostedSession> m_hosted;
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    bool m_closed = false;

    static test::XvfbDisplay *s_display;
};

test::XvfbDisplay *HostedSessionFilesTest::s_display = nullptr;

// Keeps the listing's order, so comparing the result also checks the sorting.
std::vector<QString> namesOf(const RemoteDirectoryListing &listing) {
    std::vector<QString> names;
    for (const RemoteDirectoryEntry &entry : listing.entries) names.push_back(entry.name);
    return names;
}

TEST_F(HostedSessionFilesTest, ListsDrivesAndFoldersAndCreatesFolders) {
    const RemoteDirectoryListing drives = list(1, kDriveListMarker.toString());
    EXPECT_EQ(drives.path, kDriveListMarker.toString());
    // Must stop the test on failure, since front() on an empty vector is undefined.
    ASSERT_FALSE(drives.entries.empty());
    EXPECT_EQ(drives.entries.front(), (RemoteDirectoryEntry{QStringLiteral("/"), QStringLiteral("/"), true, 0}));
    for (const RemoteDirectoryEntry &drive : drives.entries) {
        EXPECT_TRUE(drive.isDirectory);
        EXPECT_EQ(drive.length, 0);
    }

    const QString home = m_home.path();
    // The mixed case tells the sort orders apart: by character code "Zeta" would precede "beta"
    // and "Omega.txt" would precede "alfa.txt".
    ASSERT_TRUE(QDir(home).mkdir(QStringLiteral("Zeta")));
    ASSERT_TRUE(QDir(home).mkdir(QStringLiteral("beta")));
    writeFile(home + QStringLiteral("/alfa.txt"), "abc");
    writeFile(home + QStringLiteral("/Omega.txt"), "");
    ASSERT_TRUE(QFile::link(home + QStringLiteral("/Zeta"), home + QStringLiteral("/enlace")));
    // A link whose target does not exist; the expected names below leave it out.
    ASSERT_TRUE(QFile::link(home + QStringLiteral("/nowhere"), home + QStringLiteral("/roto")));

    // The empty path is the profile folder, answered with its own path.
    const RemoteDirectoryListing listing = list(2, QString());
    EXPECT_EQ(listing.path, home);
    // Folders come first, then files, each group sorted without regard to case; the link to a
    // folder sorts among the folders.
    EXPECT_EQ(namesOf(listing), (std::vector<QString>{QStringLiteral("beta"), QStringLiteral("enlace"), QStringLiteral("Zeta"),
                                                     QStringLiteral("alfa.txt"), QStringLiteral("Omega.txt")}));
    EXPECT_EQ(listing.entries[3], (RemoteDirectoryEntry{QStringLiteral("alfa.txt"), home + QStringLiteral("/alfa.txt"), false, 3}));
    EXPECT_TRUE(listing.entries[1].isDirectory); // a link to a folder reports its target's status

    // A folder that does not exist is still answered: the requested path comes back with no
    // entries.
    const RemoteDirectoryListing missing = list(3, home + QStringLiteral("/no-such"));
    EXPECT_EQ(missing.path, home + QStringLiteral("/no-such"));
    EXPECT_TRUE(missing.entries.empty());

    // Invalid names get no answer at all; the requests are handled in order, so once the later
    // valid one is answered, the earlier ones would have been too.
    send(PacketType::createFolderRequest, encodeCreateDirectoryRequest(4, home, QStringLiteral("a/b")));
    send(PacketType::createFolderRequest, encodeCreateDirectoryRequest(5, home, QStringLiteral(" Nueva")));
    send(PacketType::createFolderRequest, encodeCreateDirectoryRequest(6, home, QStringLiteral("..")));
    send(PacketType::createFolderRequest, encodeCreateDirectoryRequest(7, home, QStringLiteral("Nueva")));
    const RemoteDirectoryListing created = listingFor(7);
    EXPECT_EQ(created.path, home);
    EXPECT_TRUE(std::ranges::count(namesOf(created), QStringLiteral("Nueva")) == 1);
    EXPECT_TRUE(QFileInfo(home + QStringLiteral("/Nueva")).isDir());
    // The answers to requests 1, 2, 3 and 7; the invalid names 4, 5 and 6 added none.
    EXPECT_EQ(m_inbox->count(PacketType::directoryResponse), 4);
    // "a/b" is refused as a whole, without creating its first part.
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/a")));
    // An existing folder is no error: the parent's listing comes back.
    send(PacketType::createFolderRequest, encodeCreateDirectoryRequest(8, home, QStringLiteral("Nueva")));
    EXPECT_EQ(listingFor(8).path, home);
}

TEST_F(HostedSessionFilesTest, DownloadsArriveWholeAndRefusalsCarryTheRequestId) {
    QByteArray content(200'000, Qt::Uninitialized);
    // Random bytes make a lost, repeated or reordered chunk show up in the digest.
    for (char &c : content) c = char(QRandomGenerator::global()->bounded(256));
    const QString source = m_home.path() + QStringLiteral("/informe.pdf");
    writeFile(source, content);

    send(PacketType::downloadRequest, encodeDownloadRequest(41, source, QStringLiteral("/viewer/dest")));
    // The completion follows the last chunk, so once it is here the inbox holds the whole file.
    ASSERT_TRUE(spinUntil([&] { return m_inbox->count(PacketType::fileComplete) == 1; }, 30s));
    const auto offerPacket = m_inbox->find(PacketType::fileOfferWithPath, [](const RemotePacket &) { return true; });
    ASSERT_TRUE(offerPacket);
    const auto offer = RemoteFileOffer::decodeV2(offerPacket->payload);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->name, QStringLiteral("informe.pdf"));
    EXPECT_EQ(offer->length, content.size());
    EXPECT_EQ(offer->destination, QStringLiteral("/viewer/dest"));
    // Rebuilds the file in arrival order, taking the chunks that carry the offer's id and dropping
    // those 4 bytes. The transfer runs under the offer's id, whereas refusals carry the request's.
    QByteArray received;
    for (const RemotePacket &p : m_inbox->packets)
        if (p.type == PacketType::fileChunk && packetTransferId(p.payload) == offer->id) received += p.payload.mid(4);
    // Comparing digests keeps a failure message to 32 bytes a side instead of 200,000.
    EXPECT_EQ(sha256(received), sha256(content));
    EXPECT_TRUE(m_hosted->hasOutgoingTransfer()); // waiting for the viewer's confirmation

    // While it waits, a second download is refused, with the second request's id.
    send(PacketType::downloadRequest, encodeDownloadRequest(42, source, QStringLiteral("/d")));
    const auto busy = waitFor(PacketType::fileCancel, 42);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->payload.mid(4), QStringLiteral("Ya hay una transferencia de salida en curso.").toUtf8());

    // The viewer's confirmation frees the single outgoing slot. Without it the next requests would
    // be refused as busy, not for the reasons tested below.
    send(PacketType::fileComplete, encodeTransferId(offer->id));
    ASSERT_TRUE(spinUntil([&] { return !m_hosted->hasOutgoingTransfer(); }, 20s));

    const QString missing = m_home.path() + QStringLiteral("/no-existe.txt");
    send(PacketType::downloadRequest, encodeDownloadRequest(43, missing, QStringLiteral("/d")));
    const auto missingReply = waitFor(PacketType::fileCancel, 43);
    ASSERT_TRUE(missingReply);
    EXPECT_EQ(missingReply->payload.mid(4), (QStringLiteral("El archivo no existe: ") + missing).toUtf8());

    send(PacketType::downloadRequest, encodeDownloadRequest(44, m_home.path(), QStringLiteral("/d")));
    const auto folderReply = waitFor(PacketType::fileCancel, 44);
    ASSERT_TRUE(folderReply);
    EXPECT_EQ(folderReply->payload.mid(4),
              (QStringLiteral("La ruta seleccionada no es un archivo: ") + m_home.path()).toUtf8());
    // None of the refusals ended the session.
    EXPECT_FALSE(m_closed);
}

TEST_F(HostedSessionFilesTest, UploadsAreWrittenWholeAndBrokenOnesLeaveNoFile) {
    // 40,003 bytes go out as chunks of 16,384, 16,384 and 7,235, so the last one is partial, and
    // the different tail reveals a cut or misplaced end.
    const QByteArray content = QByteArray(40'000, 'x') + "fin";
    const RemoteFileOffer offer{1001, QStringLiteral("subida.bin"), content.size(), std::nullopt};
    send(PacketType::fileOffer, offer.encode());
    ASSERT_TRUE(waitFor(PacketType::fileAccept, 1001));
    // A second offer with the same id is ignored and does not reset the transfer.
    send(PacketType::fileOffer, offer.encode());
    sendChunk(1001, {}); // an id and no data: ignored
    for (qsizetype at = 0; at < content.size(); at += 16384)
        sendChunk(1001, content.mid(at, 16384));
    send(PacketType::fileComplete, encodeTransferId(1001));
    ASSERT_TRUE(waitFor(PacketType::fileComplete, 1001));
    // Read after the completion, when an accept for the repeated offer would have had time to
    // arrive.
    EXPECT_EQ(m_inbox->count(PacketType::fileAccept), 1);
    EXPECT_EQ(contentOf(downloads() + QStringLiteral("/subida.bin")), content);

    // Into a destination folder, same name twice at once: two files, neither mixed.
    const QString destination = m_home.path() + QStringLiteral("/destino");
    // The chunks of two open transfers are interleaved: 2001 gets "1" and "1", 2002 gets "22".
    // Only sorting by id yields "11" and "22", and the second file takes a numbered name.
    send(PacketType::fileOfferWithPath, RemoteFileOffer{2001, QStringLiteral("a.txt"), 2, destination}.encodeV2());
    send(PacketType::fileOfferWithPath, RemoteFileOffer{2002, QStringLiteral("a.txt"), 2, destination}.encodeV2());
    sendChunk(2001, "1");
    sendChunk(2002, "22");
    sendChunk(2001, "1");
    send(PacketType::fileComplete, encodeTransferId(2001));
    send(PacketType::fileComplete, encodeTransferId(2002));
    ASSERT_TRUE(waitFor(PacketType::fileComplete, 2001));
    ASSERT_TRUE(waitFor(PacketType::fileComplete, 2002));
    EXPECT_EQ(contentOf(destination + QStringLiteral("/a.txt")), QByteArray("11"));
    EXPECT_EQ(contentOf(destination + QStringLiteral("/a (2).txt")), QByteArray("22"));

    // Overlong, short, cancelled and abandoned transfers: each leaves no file.
    struct Broken {
        quint32 id;
        QString name;
        std::function<void()> end;
        quint8 reply; // 0: none expected
    };
    // Each offer announces 4 bytes and first receives "ab". The first case then adds 5 bytes,
    // making 7; the second completes at 2 of 4; the third is cancelled by the viewer.
    const Broken broken[] = {
        {3001, QStringLiteral("largo.bin"), [&] { sendChunk(3001, "12345"); },
         PacketType::fileCancel},
        {3002, QStringLiteral("corto.bin"), [&] { send(PacketType::fileComplete, encodeTransferId(3002)); },
         PacketType::fileCancel},
        {3003, QStringLiteral("cancelado.bin"), [&] { send(PacketType::fileCancel, encodeTransferId(3003)); }, 0},
    };
    for (const Broken &b : broken) {
        SCOPED_TRACE(b.name.toStdString());
        send(PacketType::fileOffer, RemoteFileOffer{b.id, b.name, 4, std::nullopt}.encode());
        ASSERT_TRUE(waitFor(PacketType::fileAccept, b.id));
        sendChunk(b.id, "ab");
        b.end();
        if (b.reply) {
            const auto reply = waitFor(b.reply, b.id);
            ASSERT_TRUE(reply);
            // The cancel holds the id alone, unlike a refused offer or download, which appends a
            // reason.
            EXPECT_EQ(reply->payload, encodeTransferId(b.id));
        } else {
            // The host does not answer the viewer's own cancel, so the end of the transfer is read
            // from the session's count.
            ASSERT_TRUE(spinUntil([&] { return m_hosted->incomingTransferCount() == 0; }, 20s));
        }
        EXPECT_FALSE(QFileInfo::exists(downloads() + u'/' + b.name));
    }
    // A disk that fills up: the viewer is told with a cancel, and no partial file stays.
    {
        // The offer of 65,536 bytes is four times the limit, so writing must fail partway. The
        // limit is tied to this block and does not reach the upload after it.
        test::FileSizeLimit disk(16384);
        ASSERT_TRUE(disk.active());
        send(PacketType::fileOffer, RemoteFileOffer{3004, QStringLiteral("lleno.bin"), 4 * 16384, std::nullopt}.encode());
        ASSERT_TRUE(waitFor(PacketType::fileAccept, 3004));
        for (int i = 0; i < 4; ++i)
            sendChunk(3004, QByteArray(16384, 'z'));
        // Sent although writing has failed by then: the viewer must get a cancel and no
        // completion, which the count below confirms.
        send(PacketType::fileComplete, encodeTransferId(3004));
        const auto reply = waitFor(PacketType::fileCancel, 3004);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, encodeTransferId(3004));
        ASSERT_TRUE(spinUntil([&] { return m_hosted->incomingTransferCount() == 0; }, 20s));
    }
    EXPECT_EQ(m_inbox->count(PacketType::fileComplete), 3); // subida.bin and the two a.txt only
    EXPECT_FALSE(QFileInfo::exists(downloads() + QStringLiteral("/lleno.bin")));

    send(PacketType::fileOffer, RemoteFileOffer{4001, QStringLiteral("abandonado.bin"), 4, std::nullopt}.encode());
    ASSERT_TRUE(waitFor(PacketType::fileAccept, 4001));
    // Stops the session with an accepted transfer still open; its file must be gone by the time
    // stop has finished, as nothing is waited for afterwards.
    runTask(m_hosted->stop(), 10s);
    EXPECT_FALSE(QFileInfo::exists(downloads() + QStringLiteral("/abandonado.bin")));

    // Looks at the folder as a whole, so a visible leftover under some other name would be caught
    // too.
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files), QStringList{QStringLiteral("subida.bin")});
}

TEST_F(HostedSessionFilesTest, AnOfferWithoutAHomeFolderIsRefusedWithTheReason) {
    // Changed after the session has started, so the refusal shows that the folder is looked up
    // when an offer arrives. The destructor restores the variable.
    qputenv("USERPROFILE", "");
    send(PacketType::fileOffer, RemoteFileOffer{5001, QStringLiteral("x"), 1, std::nullopt}.encode());
    const auto refusal = waitFor(PacketType::fileCancel, 5001);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->payload.mid(4), QStringLiteral("No se encontró la carpeta de usuario.").toUtf8());
    // A refused offer must not stay behind as an open transfer.
    EXPECT_EQ(m_hosted->incomingTransferCount(), 0u);
}

} // namespace
} // namespace ostrel
