// Direct media links of two peers that meet through the real rendezvous server on loopback.
#include "network/direct_media_link.h"

#include "network/channel_labels.h"
#include "network/media_fragments.h"
#include "network/media_signalling.h"
#include "network/session_key_cache.h"
#include "network/session_packets.h"
#include "network/sound_packets.h"
#include "relay_session_fixture.h"

#include "support/coro_test.h"

#include <QUdpSocket>
#include <QUuid>
#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;
using namespace ostrel;
using ostrel::test::ApprovedSession;
using ostrel::test::RelaySessionFixture;
using ostrel::test::runTask;
using ostrel::test::spinFor;
using ostrel::test::spinUntil;

namespace {

const QString kPassword = QStringLiteral("Contraseña-9x");

QByteArray videoPayload(qsizetype accessUnitSize, int seed) {
    QByteArray accessUnit(accessUnitSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < accessUnitSize; ++i) accessUnit[i] = char((i * 131 + seed * 17) >> 3);
    return encodeVideoFrame({1'700'000'000'000'000 + seed, 1920, 1080}, accessUnit);
}

// What the viewer's side of a link received.
struct Receiver {
    explicit Receiver(DirectMediaLink &link) {
        link.setPacketHandler([this](const RemotePacket &packet) {
            types.push_back(packet.type);
            payloads.push_back(packet.payload);
        });
        link.setLossHandler([this] { ++losses; });
    }
    std::vector<int> types;
    std::vector<QByteArray> payloads;
    int losses = 0;
};

// Counts server texts that reach a link after it became ready.
struct ServerTextCounter {
    int candidates = 0;
    int relayReadies = 0;
};

class DirectMediaLinkTest : public ::testing::Test {
protected:
    explicit DirectMediaLinkTest(std::vector<std::string> serverArgs = {}) : fixture(std::move(serverArgs)) {
        session = fixture.approveSession();
    }

    struct Pair {
        std::shared_ptr<DirectMediaLink> host;
        std::shared_ptr<DirectMediaLink> viewer;
    };

    // Both peers establish at the same time, as the two processes do.
    Pair establishBoth(DirectMediaLinkOptions hostOptions = {}, DirectMediaLinkOptions viewerOptions = {},
                       QString viewerPassword = kPassword) {
        hostOptions.keys = &hostKeys;
        viewerOptions.keys = &viewerKeys;
        auto both = [&]() -> QCoro::Task<Pair> {
            auto host = DirectMediaLink::establish(kPassword, RelaySessionFixture::kHostId, DirectPeerRole::host,
                                                   fixture.host(), fixture.server.port(), session.sessionId,
                                                   session.sessionSecret, hostOptions);
            auto viewer = DirectMediaLink::establish(viewerPassword, RelaySessionFixture::kViewerId,
                                                     DirectPeerRole::controller, fixture.host(), fixture.server.port(),
                                                     session.sessionId, session.relayToken, viewerOptions);
            Pair pair;
            pair.host = co_await std::move(host);
            pair.viewer = co_await std::move(viewer);
            co_return pair;
        };
        return runTask(both(), 15s);
    }

    qint64 send(DirectMediaLink &link, QByteArray payload, bool keyframe = false) {
        return runTask(link.sendVideo(std::move(payload), keyframe), 15s);
    }

    PeerCandidate serverEndpoint() const { return {QHostAddress(fixture.host()), fixture.server.port()}; }

    RelaySessionFixture fixture;
    ApprovedSession session;
    // Separate caches, as the two peers are separate processes.
    SessionKeyCache hostKeys;
    SessionKeyCache viewerKeys;
};

// A hook that watches server texts once `ready` says the link is up.
std::function<bool(const QHostAddress &, quint16, QByteArrayView)>
serverTextWatcher(std::shared_ptr<ServerTextCounter> counter, std::function<bool()> ready,
                  bool dropPeerDatagrams = false, quint16 serverPort = 0) {
    return [=](const QHostAddress &, quint16 port, QByteArrayView datagram) {
        if (dropPeerDatagrams && port != serverPort) return false; // no direct path
        if (ready()) {
            if (datagram.startsWith("CANDIDATE|")) ++counter->candidates;
            if (datagram.startsWith("RELAY_READY")) ++counter->relayReadies;
        }
        return true;
    };
}

TEST_F(DirectMediaLinkTest, DirectPathCarriesVideoInOrderAndLogsStatistics) {
    QStringList hostLog;
    QStringList viewerLog;
    DirectMediaLinkOptions hostOptions;
    hostOptions.log = [&](const QString &line) { hostLog << line; };
    DirectMediaLinkOptions viewerOptions;
    viewerOptions.log = [&](const QString &line) { viewerLog << line; };
    const Pair links = establishBoth(hostOptions, viewerOptions);
    ASSERT_TRUE(links.host);
    ASSERT_TRUE(links.viewer);
    EXPECT_TRUE(links.host->isReady());
    EXPECT_FALSE(links.host->isRelayed());
    EXPECT_FALSE(links.viewer->isRelayed());
    // Each side talks to the other's own socket, not to the server.
    EXPECT_EQ(links.host->peerCandidate(), (PeerCandidate{QHostAddress::LocalHost, links.viewer->localPort()}));
    EXPECT_EQ(links.viewer->peerCandidate(), (PeerCandidate{QHostAddress::LocalHost, links.host->localPort()}));

    Receiver received(*links.viewer);
    const std::vector<QByteArray> payloads = {videoPayload(1, 1), videoPayload(100'000, 2), videoPayload(50'000, 3)};
    EXPECT_EQ(send(*links.host, payloads[0]), 1);
    EXPECT_EQ(send(*links.host, payloads[1]), 2);
    EXPECT_EQ(send(*links.host, payloads[2], true), 3); // a keyframe: three copies, one delivery
    ASSERT_TRUE(spinUntil([&] { return received.payloads.size() >= 3; }, 5s));
    spinFor(100ms);
    EXPECT_EQ(received.payloads, payloads);
    EXPECT_EQ(received.types, (std::vector<int>{10, 10, 10}));
    EXPECT_EQ(received.losses, 0);
    const DirectMediaLink::Counters counters = links.viewer->counters();
    EXPECT_EQ(counters.framesCompleted, 3u);
    EXPECT_EQ(counters.framesDropped, 0u);
    EXPECT_EQ(counters.decryptionFailures, 0u);
    ASSERT_TRUE(links.viewer->lastDatagramTime());
    EXPECT_LT(std::chrono::steady_clock::now() - *links.viewer->lastDatagramTime(), 2s);

    // The video went one way only: the viewer sends nothing but probes.
    EXPECT_EQ(links.host->counters().fragmentsAccepted, 0u);

    ASSERT_TRUE(spinUntil([&] { return !hostLog.isEmpty() && !viewerLog.isEmpty(); }, 3s));
    const DirectMediaLink::Counters now = links.viewer->counters();
    EXPECT_EQ(viewerLog.last(), QStringLiteral("media VIEWER relay=false frags=%1 frames=3 decryptFail=0 drops=0")
                                    .arg(now.fragmentsAccepted));
    EXPECT_EQ(hostLog.last(), QStringLiteral("media HOST relay=false frags=0 frames=0 decryptFail=0 drops=0"));
}

TEST_F(DirectMediaLinkTest, LateRelayOfferDoesNotBreakADirectPath) {
    // The server offers its relay about one second after both peers asked for it, whatever
    // happened meanwhile; by then these two have long found each other.
    std::shared_ptr<DirectMediaLink> host;
    std::shared_ptr<DirectMediaLink> viewer;
    auto hostSeen = std::make_shared<ServerTextCounter>();
    auto viewerSeen = std::make_shared<ServerTextCounter>();
    bool hostReady = false;
    bool viewerReady = false;
    DirectMediaLinkOptions hostOptions;
    hostOptions.incoming = serverTextWatcher(hostSeen, [&] { return hostReady; });
    DirectMediaLinkOptions viewerOptions;
    viewerOptions.incoming = serverTextWatcher(viewerSeen, [&] { return viewerReady; });
    const Pair links = establishBoth(hostOptions, viewerOptions);
    ASSERT_TRUE(links.host && links.viewer);
    ASSERT_FALSE(links.host->isRelayed());
    ASSERT_FALSE(links.viewer->isRelayed());
    hostReady = viewerReady = true;
    const auto hostCandidate = links.host->peerCandidate();
    const auto viewerCandidate = links.viewer->peerCandidate();

    ASSERT_TRUE(spinUntil([&] { return hostSeen->relayReadies > 0 && viewerSeen->relayReadies > 0; }, 5s));
    EXPECT_FALSE(links.host->isRelayed());
    EXPECT_FALSE(links.viewer->isRelayed());
    EXPECT_EQ(links.host->peerCandidate(), hostCandidate);
    EXPECT_EQ(links.viewer->peerCandidate(), viewerCandidate);

    Receiver received(*links.viewer);
    const QByteArray payload = videoPayload(30'000, 4);
    EXPECT_EQ(send(*links.host, payload), 1);
    ASSERT_TRUE(spinUntil([&] { return !received.payloads.empty(); }, 3s));
    EXPECT_EQ(received.payloads.front(), payload);
    EXPECT_EQ(received.losses, 0);
}

TEST_F(DirectMediaLinkTest, UsesTheServersRelayWhenProbesCannotPass) {
    const quint16 serverPort = fixture.server.port();
    auto hostSeen = std::make_shared<ServerTextCounter>();
    auto viewerSeen = std::make_shared<ServerTextCounter>();
    bool ready = false;
    DirectMediaLinkOptions hostOptions;
    hostOptions.incoming = serverTextWatcher(hostSeen, [&] { return ready; }, true, serverPort);
    DirectMediaLinkOptions viewerOptions;
    viewerOptions.incoming = serverTextWatcher(viewerSeen, [&] { return ready; }, true, serverPort);
    const Pair links = establishBoth(hostOptions, viewerOptions);
    ASSERT_TRUE(links.host && links.viewer);
    ready = true;
    EXPECT_TRUE(links.host->isRelayed());
    EXPECT_TRUE(links.viewer->isRelayed());
    EXPECT_EQ(links.host->peerCandidate(), serverEndpoint());
    EXPECT_EQ(links.viewer->peerCandidate(), serverEndpoint());

    Receiver received(*links.viewer);
    const std::vector<QByteArray> payloads = {videoPayload(100'000, 5), videoPayload(20'000, 6)};
    EXPECT_EQ(send(*links.host, payloads[0], true), 1);
    EXPECT_EQ(send(*links.host, payloads[1]), 2);
    ASSERT_TRUE(spinUntil([&] { return received.payloads.size() >= 2; }, 5s));
    EXPECT_EQ(received.payloads, payloads);
    EXPECT_EQ(received.losses, 0);

    // The server keeps announcing the peers' own addresses; once relayed, that changes nothing.
    ASSERT_TRUE(spinUntil([&] { return hostSeen->candidates >= 2 && viewerSeen->candidates >= 2; }, 3s));
    EXPECT_EQ(links.host->peerCandidate(), serverEndpoint());
    EXPECT_EQ(links.viewer->peerCandidate(), serverEndpoint());
    EXPECT_EQ(send(*links.host, payloads[1]), 3);
    ASSERT_TRUE(spinUntil([&] { return received.payloads.size() >= 3; }, 3s));
}

// Drops chosen fragments on their way out of the host, as a lossy network would.
class LossyDirectMediaLinkTest : public DirectMediaLinkTest {
protected:
    void SetUp() override {
        DirectMediaLinkOptions hostOptions;
        hostOptions.outgoing = [this](QByteArrayView datagram) {
            const auto fragment = parseFragment(datagram);
            return !fragment || !lose.contains({fragment->header.frameNumber, fragment->header.partIndex});
        };
        links = establishBoth(hostOptions);
        ASSERT_TRUE(links.host && links.viewer);
        received = std::make_unique<Receiver>(*links.viewer);
    }

    // Frames of 5,000 bytes of payload: four data parts and the parity part.
    static QByteArray frame(int seed) { return videoPayload(5000 - kVideoHeaderSize, seed); }

    // Waits until the viewer has taken `fragments` fragments in all.
    bool fragmentsArrived(quint64 fragments) {
        return spinUntil([&] { return links.viewer->counters().fragmentsAccepted >= fragments; }, 3s);
    }

    std::set<std::pair<quint32, quint16>> lose; // (frame number, part index)
    Pair links;
    std::unique_ptr<Receiver> received;
};

TEST_F(LossyDirectMediaLinkTest, OneLostFragmentIsRepairedTwoLoseTheFrameAfter300Milliseconds) {
    lose = {{1, 2}, {2, 0}, {2, 3}};
    EXPECT_EQ(send(*links.host, frame(1)), 1);
    ASSERT_TRUE(spinUntil([&] { return !received->payloads.empty(); }, 3s));
    EXPECT_EQ(received->payloads.front(), frame(1));

    EXPECT_EQ(send(*links.host, frame(2)), 2);
    ASSERT_TRUE(fragmentsArrived(4 + 3));
    EXPECT_EQ(links.viewer->counters().framesDropped, 0u);
    spinFor(350ms);
    // The next fragment to arrive finds frame 2 expired.
    EXPECT_EQ(send(*links.host, frame(3)), 3);
    ASSERT_TRUE(spinUntil([&] { return received->payloads.size() >= 2; }, 3s));
    EXPECT_EQ(received->payloads.back(), frame(3));
    const DirectMediaLink::Counters counters = links.viewer->counters();
    EXPECT_EQ(counters.framesCompleted, 2u);
    EXPECT_EQ(counters.framesDropped, 1u);
    EXPECT_EQ(received->losses, 2); // frame 2 dropped, then skipped over by frame 3
}

// The receive-side counters that the viewer's reception reports are made of. Frame 1 loses one
// data part (rebuilt from parity), frame 2 two (given up), frame 3 none: its parity comes after
// the frame is whole and counts as bytes only.
TEST_F(LossyDirectMediaLinkTest, CountsFragmentsLostPerFrameAndTheBytesThatArrived) {
    quint64 bytesSent = 0;
    const auto bytesOf = [](int dataPartsArrived, bool lastPartArrived, bool parityArrived) {
        // 5,029 encrypted bytes: parts of 1,400, 1,400, 1,400 and 829 bytes behind 14-byte headers.
        return quint64(dataPartsArrived) * 1414 + (lastPartArrived ? 843 : 0) + (parityArrived ? 1414 : 0);
    };
    lose = {{1, 2}, {2, 0}, {2, 3}};
    EXPECT_EQ(send(*links.host, frame(1)), 1);
    EXPECT_EQ(send(*links.host, frame(2)), 2);
    bytesSent += bytesOf(2, true, true) + bytesOf(2, false, true);
    ASSERT_TRUE(spinUntil([&] { return links.viewer->counters().bytesReceived == bytesSent; }, 5s))
        << links.viewer->counters().bytesReceived << " of " << bytesSent;
    DirectMediaLink::Counters c = links.viewer->counters();
    EXPECT_EQ(c.fragmentsAccepted, 4u + 3u);
    EXPECT_EQ(c.fragmentsLost, 1u); // frame 2 is still in assembly
    EXPECT_EQ(c.framesDelivered, 1u);
    EXPECT_EQ(c.framesLost, 0u);

    // Frame 2 is given up by the probe timer or when frame 3 arrives, whichever comes first.
    spinFor(350ms);
    EXPECT_EQ(send(*links.host, frame(3)), 3);
    bytesSent += bytesOf(3, true, true);
    ASSERT_TRUE(spinUntil([&] { return links.viewer->counters().bytesReceived == bytesSent; }, 5s))
        << links.viewer->counters().bytesReceived << " of " << bytesSent;
    ASSERT_TRUE(spinUntil([&] { return received->payloads.size() == 2; }, 5s));
    c = links.viewer->counters();
    EXPECT_EQ(c.fragmentsAccepted, 4u + 3u + 4u);
    EXPECT_EQ(c.fragmentsLost, 1u + 2u);
    EXPECT_EQ(c.framesDelivered, 2u);
    EXPECT_EQ(c.framesLost, 2u); // frame 2 dropped, then skipped over by frame 3
    EXPECT_EQ(c.framesLost, quint64(received->losses));
}

TEST_F(LossyDirectMediaLinkTest, NinthFrameInAssemblyPushesOutTheOldest) {
    for (quint32 number = 1; number <= 10; ++number) lose.insert({number, 0}), lose.insert({number, 1});
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(send(*links.host, frame(i)), i);
    ASSERT_TRUE(fragmentsArrived(8 * 3));
    EXPECT_EQ(links.viewer->counters().framesDropped, 0u);
    EXPECT_EQ(received->losses, 0);

    EXPECT_EQ(send(*links.host, frame(9)), 9);
    ASSERT_TRUE(spinUntil([&] { return links.viewer->counters().framesDropped >= 1; }, 3s));
    EXPECT_EQ(links.viewer->counters().framesDropped, 1u);
    EXPECT_EQ(received->losses, 1);
    EXPECT_TRUE(received->payloads.empty());

    lose.clear();
    EXPECT_EQ(send(*links.host, frame(11)), 10);
    ASSERT_TRUE(spinUntil([&] { return !received->payloads.empty(); }, 3s));
    EXPECT_EQ(received->payloads.front(), frame(11));
}

TEST_F(DirectMediaLinkTest, IgnoresCandidatesAndFragmentsFromForeignAddresses) {
    const Pair links = establishBoth();
    ASSERT_TRUE(links.host && links.viewer);
    const auto candidate = links.host->peerCandidate();
    Receiver received(*links.viewer);

    QUdpSocket foreign;
    ASSERT_TRUE(foreign.bind(QHostAddress::LocalHost, 0));
    const QByteArray offer = "CANDIDATE|" + session.sessionId.toUtf8() + "|127.0.0.1|" +
                             QByteArray::number(foreign.localPort());
    foreign.writeDatagram(offer, QHostAddress::LocalHost, links.host->localPort());
    // A fragment that would be complete on its own, sent to the viewer from the wrong place.
    std::array<char, kMaxFragmentDatagram> buffer;
    const QByteArray sealed(100, 'z');
    foreign.writeDatagram(buffer.data(), writeDataFragment(buffer, 1, sealed, 0), QHostAddress::LocalHost,
                          links.viewer->localPort());
    spinFor(500ms);
    EXPECT_EQ(links.host->peerCandidate(), candidate);
    EXPECT_FALSE(foreign.hasPendingDatagrams()) << "the link probed a foreign candidate";
    EXPECT_EQ(links.viewer->counters().fragmentsAccepted, 0u);

    const QByteArray payload = videoPayload(10'000, 7);
    EXPECT_EQ(send(*links.host, payload), 1);
    ASSERT_TRUE(spinUntil([&] { return !received.payloads.empty(); }, 3s));
    EXPECT_EQ(received.payloads.front(), payload);
    EXPECT_FALSE(foreign.hasPendingDatagrams());
}

TEST_F(DirectMediaLinkTest, FrameThatDoesNotDecryptIsCountedAndLost) {
    // With different passwords the probes never open, so only the server's relay brings the links
    // up; the frames then fail authentication at the viewer.
    const Pair links = establishBoth({}, {}, QStringLiteral("otra-contraseña"));
    ASSERT_TRUE(links.host && links.viewer);
    EXPECT_TRUE(links.host->isRelayed());
    Receiver received(*links.viewer);
    EXPECT_EQ(send(*links.host, videoPayload(3000, 8)), 1);
    ASSERT_TRUE(spinUntil([&] { return received.losses > 0; }, 3s));
    EXPECT_EQ(links.viewer->counters().decryptionFailures, 1u);
    EXPECT_EQ(links.viewer->counters().framesCompleted, 1u);
    EXPECT_TRUE(received.payloads.empty());
}

TEST_F(DirectMediaLinkTest, FrameSizeLimitsAndClose) {
    const Pair links = establishBoth();
    ASSERT_TRUE(links.host && links.viewer);
    Receiver received(*links.viewer);
    // Encrypted, a payload grows by 29 bytes (type byte, nonce, tag); the frame may be 6 MiB.
    const qsizetype largest = kMaxEncryptedFrame - 29;
    EXPECT_EQ(send(*links.host, QByteArray(largest + 1, 'a')), -1);
    EXPECT_EQ(send(*links.host, QByteArray(kMaxEncryptedFrame + 1, 'a')), -1);
    const QByteArray biggest = videoPayload(largest - kVideoHeaderSize, 9);
    // Paced at 16 fragments a millisecond, this frame takes longer than 300 ms to send.
    EXPECT_EQ(send(*links.host, biggest), 1);
    ASSERT_TRUE(spinUntil([&] { return !received.payloads.empty(); }, 10s));
    EXPECT_EQ(received.payloads.front(), biggest);

    links.host->close();
    EXPECT_FALSE(links.host->isReady());
    EXPECT_TRUE(links.host->isClosed());
    EXPECT_EQ(send(*links.host, videoPayload(100, 10)), -1);
    links.host->close(); // a second close does nothing
}

TEST_F(DirectMediaLinkTest, EstablishGivesUpWithoutAPeer) {
    // The host registers, but no viewer ever shows up: no candidate, and no relay without both.
    DirectMediaLinkOptions options;
    options.keys = &hostKeys;
    options.readyLimit = 800ms;
    const auto alone = runTask(DirectMediaLink::establish(kPassword, RelaySessionFixture::kHostId, DirectPeerRole::host,
                                                          fixture.host(), fixture.server.port(), session.sessionId,
                                                          session.sessionSecret, options),
                               5s);
    EXPECT_FALSE(alone);

    const auto unresolved = runTask(DirectMediaLink::establish(kPassword, RelaySessionFixture::kHostId,
                                                               DirectPeerRole::host, "no-such-server.invalid",
                                                               fixture.server.port(), session.sessionId,
                                                               session.sessionSecret, options),
                                    5s);
    EXPECT_FALSE(unresolved);

    // Given up by its owner (the session window closing) long before its limit.
    options.readyLimit = 60s;
    options.cancel = std::make_shared<CancelScope>();
    QTimer::singleShot(200ms, [scope = options.cancel] { scope->close(); });
    const auto cancelled = runTask(DirectMediaLink::establish(kPassword, RelaySessionFixture::kHostId,
                                                              DirectPeerRole::host, fixture.host(),
                                                              fixture.server.port(), session.sessionId,
                                                              session.sessionSecret, options),
                                   10s);
    EXPECT_FALSE(cancelled);
}

} // namespace

namespace {

AesKey mediaKey(const QString &sessionId) { return deriveSessionKey(kPassword, kMediaSaltLabel, sessionId); }

// A fragment that is complete on its own but was sealed by nobody: what a forger can make.
QByteArray forgedFragment(quint32 frameNumber) {
    std::array<char, kMaxFragmentDatagram> buffer;
    const QByteArray sealed(100, 'z');
    return QByteArray(buffer.data(), writeDataFragment(buffer, frameNumber, sealed, 0));
}

} // namespace

TEST_F(DirectMediaLinkTest, ForgedDatagramsNeitherStopVideoNorRefreshTheWatchdog) {
    const Pair links = establishBoth();
    ASSERT_TRUE(links.host && links.viewer);
    Receiver received(*links.viewer);
    const PeerCandidate host = *links.viewer->peerCandidate();

    // From the host's own address: the highest frame number, and plain garbage. Neither opens.
    const auto lastSeen = links.viewer->lastDatagramTime();
    links.viewer->injectDatagram(host.address, host.port, forgedFragment(0xFFFFFFFF));
    links.viewer->injectDatagram(host.address, host.port, QByteArray("\x01\x01garbage", 9));
    EXPECT_EQ(links.viewer->lastDatagramTime(), lastSeen) << "garbage counted as a sign of life";
    EXPECT_EQ(links.viewer->counters().decryptionFailures, 1u);

    const std::vector<QByteArray> payloads = {videoPayload(10'000, 1), videoPayload(3'000, 2)};
    EXPECT_EQ(send(*links.host, payloads[0]), 1);
    EXPECT_EQ(send(*links.host, payloads[1]), 2);
    ASSERT_TRUE(spinUntil([&] { return received.payloads.size() >= 2; }, 5s)) << "video stopped after a forgery";
    EXPECT_EQ(received.payloads, payloads);
    EXPECT_GT(links.viewer->lastDatagramTime(), lastSeen);
}

// Sound goes in datagrams of its own (kind 4), one packet each, outside the video's numbering;
// the viewer takes each authentic one once: a replay, a forgery or an oversized packet is dropped.
TEST_F(DirectMediaLinkTest, SoundTravelsInDatagramsOfItsOwnAndIsTakenOnce) {
    auto sent = std::make_shared<std::vector<QByteArray>>();
    DirectMediaLinkOptions hostOptions;
    hostOptions.outgoing = [sent](QByteArrayView datagram) {
        if (datagram.size() > 2 && quint8(datagram[1]) == 4) sent->push_back(datagram.toByteArray());
        return true;
    };
    const Pair links = establishBoth(hostOptions);
    ASSERT_TRUE(links.host && links.viewer);
    Receiver received(*links.viewer);
    const QByteArray opus = QByteArray::fromHex("fc") + QByteArray(200, 'a');
    const std::vector<QByteArray> payloads = {encodeSoundPacket(1'000'000, opus), encodeSoundPacket(1'020'000, opus),
                                              encodeSoundPacket(1'040'000, opus)};
    for (const QByteArray &payload : payloads) EXPECT_TRUE(links.host->sendSound(payload));
    ASSERT_TRUE(spinUntil([&] { return received.payloads.size() >= 3; }, 5s));
    EXPECT_EQ(received.payloads, payloads);
    EXPECT_EQ(received.types, (std::vector<int>{16, 16, 16}));
    ASSERT_EQ(sent->size(), 3u);
    EXPECT_EQ(sent->front().size(), 2 + 12 + 1 + payloads[0].size() + 16) << "one packet, sealed, per datagram";
    EXPECT_EQ(links.viewer->counters().framesCompleted, 0u) << "sound is not a video frame";
    EXPECT_EQ(links.viewer->counters().soundDelivered, 3u);

    const PeerCandidate host = *links.viewer->peerCandidate();
    const auto lastSeen = links.viewer->lastDatagramTime();
    links.viewer->injectDatagram(host.address, host.port, sent->front());
    EXPECT_EQ(links.viewer->replaysDropped(), 1u);
    QByteArray forged = sent->back();
    forged[forged.size() - 1] = char(forged[forged.size() - 1] ^ 1);
    links.viewer->injectDatagram(host.address, host.port, forged);
    links.viewer->injectDatagram(host.address, host.port, QByteArray("\x01\x04", 2) + QByteArray(5000, 'x'));
    EXPECT_EQ(links.viewer->counters().decryptionFailures, 1u);
    EXPECT_EQ(links.viewer->lastDatagramTime(), lastSeen) << "a forgery or replay counted as a sign of life";
    EXPECT_EQ(received.payloads.size(), 3u);

    EXPECT_FALSE(links.host->sendSound(encodeSoundPacket(1, QByteArray(kMaximumOpusPacketSize + 1, 'a'))));
    links.host->close();
    EXPECT_FALSE(links.host->sendSound(payloads[0]));
}

TEST_F(DirectMediaLinkTest, ACandidateBecomesTheTargetOnlyOnceAnAuthenticProbeComesFromIt) {
    const Pair links = establishBoth();
    ASSERT_TRUE(links.host && links.viewer);
    Receiver received(*links.viewer);
    const PeerCandidate viewer = *links.host->peerCandidate();
    const PeerCandidate server = serverEndpoint();

    // An offer in the server's name while the link is ready: probed, not followed.
    QUdpSocket elsewhere;
    ASSERT_TRUE(elsewhere.bind(QHostAddress::LocalHost, 0));
    const QByteArray offer = "CANDIDATE|" + session.sessionId.toUtf8() + "|127.0.0.1|" +
                             QByteArray::number(elsewhere.localPort());
    links.host->injectDatagram(server.address, server.port, offer);
    ASSERT_TRUE(spinUntil([&] { return elsewhere.hasPendingDatagrams(); }, 5s));
    EXPECT_EQ(links.host->peerCandidate(), viewer);
    const QByteArray payload = videoPayload(8'000, 3);
    EXPECT_EQ(send(*links.host, payload), 1);
    ASSERT_TRUE(spinUntil([&] { return received.payloads.size() == 1; }, 5s));
    while (elsewhere.hasPendingDatagrams()) {
        QByteArray datagram(int(elsewhere.pendingDatagramSize()), Qt::Uninitialized);
        elsewhere.readDatagram(datagram.data(), datagram.size());
        EXPECT_EQ(datagram.at(1), char(kMediaKindProbe)) << "video went to an unproven address";
    }

    // An authentic probe from the named address moves the target (handed over right after the
    // offer: the real server names the viewer's own address again every 300 ms).
    AesGcm cipher(mediaKey(session.sessionId));
    links.host->injectDatagram(server.address, server.port, offer);
    links.host->injectDatagram(QHostAddress::LocalHost, elsewhere.localPort(),
                               sealProbe(cipher, session.sessionId.toUtf8(), kProbeAnswer));
    EXPECT_EQ(links.host->peerCandidate(), (PeerCandidate{QHostAddress::LocalHost, elsewhere.localPort()}));
}

TEST(DirectMediaLinkAloneTest, AReflectedProbeDoesNotMakeTheLinkReady) {
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QUdpSocket server;
    QUdpSocket peer;
    ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
    const auto link = DirectMediaLink::createUnregistered(mediaKey(sessionId), DirectPeerRole::controller,
                                                          QHostAddress::LocalHost, server.localPort(), sessionId);
    ASSERT_TRUE(link);
    link->injectDatagram(QHostAddress::LocalHost, server.localPort(),
                         "CANDIDATE|" + sessionId.toUtf8() + "|127.0.0.1|" + QByteArray::number(peer.localPort()));
    ASSERT_TRUE(spinUntil([&] { return peer.hasPendingDatagrams(); }, 5s));
    QByteArray probe(int(peer.pendingDatagramSize()), Qt::Uninitialized);
    peer.readDatagram(probe.data(), probe.size());

    // The link's own probe sent straight back from where it went.
    peer.writeDatagram(probe, QHostAddress::LocalHost, link->localPort());
    ASSERT_TRUE(spinUntil([&] { return link->replaysDropped() == 1; }, 5s));
    EXPECT_FALSE(link->isReady());
    EXPECT_FALSE(link->peerCandidate());
    EXPECT_FALSE(link->lastDatagramTime());

    // The peer's own answer does make it ready.
    AesGcm cipher(mediaKey(sessionId));
    peer.writeDatagram(sealProbe(cipher, sessionId.toUtf8(), kProbeAnswer), QHostAddress::LocalHost,
                       link->localPort());
    ASSERT_TRUE(spinUntil([&] { return link->isReady(); }, 5s));
    EXPECT_EQ(link->peerCandidate(), (PeerCandidate{QHostAddress::LocalHost, peer.localPort()}));
}

// Reachability in one direction only: the blocked side's link sees no datagram of its peer's
// direct address, so one side is ready on the direct path while the other takes the relay.
class OneWayDirectMediaLinkTest : public DirectMediaLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OneWayDirectMediaLinkTest, BothSidesEndOnTheRelayAndVideoFlows) {
    const bool hostHearsNothingDirect = GetParam();
    const quint16 serverPort = fixture.server.port();
    const auto blockDirect = [serverPort](const QHostAddress &, quint16 port, QByteArrayView) {
        return port == serverPort;
    };
    DirectMediaLinkOptions hostOptions;
    DirectMediaLinkOptions viewerOptions;
    (hostHearsNothingDirect ? hostOptions : viewerOptions).incoming = blockDirect;
    const Pair links = establishBoth(hostOptions, viewerOptions);
    ASSERT_TRUE(links.host && links.viewer);

    // A side still on the direct path follows its peer onto the relay at its first authentic
    // datagram from there (a probe within 2 s); video then reaches the viewer.
    Receiver received(*links.viewer);
    ASSERT_TRUE(spinUntil([&] { return links.host->isRelayed() && links.viewer->isRelayed(); }, 15s))
        << "the two sides stranded each other";
    const QByteArray payload = videoPayload(6'000, 9);
    EXPECT_EQ(send(*links.host, payload), 1);
    ASSERT_TRUE(spinUntil([&] { return !received.payloads.empty(); }, 10s));
    EXPECT_EQ(received.payloads.front(), payload);
    EXPECT_EQ(links.host->peerCandidate(), serverEndpoint());
    EXPECT_EQ(links.viewer->peerCandidate(), serverEndpoint());
}

INSTANTIATE_TEST_SUITE_P(EitherDirection, OneWayDirectMediaLinkTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "HostHearsNothingDirect" : "ViewerHearsNothingDirect"; });

// Records when each video datagram leaves the host.
class PacedDirectMediaLinkTest : public DirectMediaLinkTest {
protected:
    void SetUp() override {
        DirectMediaLinkOptions hostOptions;
        hostOptions.outgoing = [this](QByteArrayView datagram) {
            if (parseFragment(datagram)) departures.push_back(std::chrono::steady_clock::now());
            return true;
        };
        links = establishBoth(hostOptions);
        ASSERT_TRUE(links.host && links.viewer);
        received = std::make_unique<Receiver>(*links.viewer);
    }

    // A frame whose encrypted form fills `parts` data parts exactly.
    static QByteArray frameOfParts(int parts, int seed) {
        return videoPayload(parts * kFragmentPartSize - 1 - kGcmNonceSize - kGcmTagSize - kVideoHeaderSize, seed);
    }

    Pair links;
    std::unique_ptr<Receiver> received;
    std::vector<std::chrono::steady_clock::time_point> departures;
};

TEST_F(PacedDirectMediaLinkTest, PlainPacingPausesAfterEvery16FragmentsABurstAllowanceSendsAFrameAtOnce) {
    // Plain: the first 16 of 40 parts leave, then the send waits out a pause.
    const QByteArray first = frameOfParts(40, 1);
    QCoro::Task<qint64> plain = links.host->sendVideo(first, false);
    EXPECT_FALSE(plain.isReady());
    EXPECT_EQ(departures.size(), 16u);
    EXPECT_EQ(runTask(std::move(plain), 15s), 1);
    EXPECT_EQ(departures.size(), 41u); // and the parity part

    // With room for 64, the whole frame and its parity leave before the call returns.
    links.host->setBurstAllowance(64);
    departures.clear();
    const QByteArray second = frameOfParts(40, 2);
    QCoro::Task<qint64> burst = links.host->sendVideo(second, false);
    EXPECT_TRUE(burst.isReady());
    EXPECT_EQ(departures.size(), 41u);
    EXPECT_EQ(runTask(std::move(burst), 15s), 2);

    ASSERT_TRUE(spinUntil([&] { return received->payloads.size() == 2; }, 5s));
    EXPECT_EQ(received->payloads[0], first);
    EXPECT_EQ(received->payloads[1], second);
    // A value under the plain 16 keeps the plain pacing.
    links.host->setBurstAllowance(3);
    EXPECT_EQ(links.host->burstAllowance(), DirectMediaLink::kFragmentsPerPause);
}

TEST_F(PacedDirectMediaLinkTest, BeyondTheAllowanceFragmentsLeaveAt16PerMillisecond) {
    const auto start = std::chrono::steady_clock::now();
    links.host->setBurstAllowance(64);
    const QByteArray large = frameOfParts(300, 3);
    EXPECT_EQ(send(*links.host, large), 1);
    ASSERT_EQ(departures.size(), 301u);
    // A token bucket of 64 refilled at 16 per millisecond: however the sender was scheduled, the
    // n-th datagram never leaves before the bucket could have held n.
    for (std::size_t i = 0; i < departures.size(); ++i) {
        const double elapsedMs = std::chrono::duration<double, std::milli>(departures[i] - start).count();
        EXPECT_LE(double(i + 1), 64.0 + 16.0 * elapsedMs + 1.0) << "datagram " << i + 1;
    }
    ASSERT_TRUE(spinUntil([&] { return received->payloads.size() == 1; }, 5s));
    EXPECT_EQ(received->payloads[0], large);
}
