// Direct media links whose datagrams pass a seeded lossy proxy: the viewer reaches the real
// rendezvous server through the proxy, so the two links meet on the server's relay and every
// datagram towards the viewer crosses the proxy.
#include "network/direct_media_link.h"

#include "network/media_fragments.h"
#include "network/session_key_cache.h"
#include "network/session_packets.h"
#include "network/video_reception_report.h"
#include "relay_session_fixture.h"

#include "support/coro_test.h"
#include "support/network/udp_loss_proxy.h"

#include <QElapsedTimer>
#include <QUdpSocket>
#include <QtEndian>
#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using namespace ostrel;
using ostrel::test::NetworkImpairment;
using ostrel::test::RelaySessionFixture;
using ostrel::test::runTask;
using ostrel::test::spinUntil;
using ostrel::test::UdpLossProxy;

namespace {

const QString kPassword = QStringLiteral("Contraseña-9x");
constexpr auto kToViewer = UdpLossProxy::Direction::toClient;
// Fragments are at least this long in these tests; probes and server texts are shorter and pass
// the proxy untouched.
constexpr qsizetype kBulk = 200;

// A video payload whose access unit starts with its sequence number, so deliveries can be told
// apart and put in order.
QByteArray numberedPayload(int sequence, qsizetype accessUnitSize) {
    QByteArray accessUnit(accessUnitSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < accessUnitSize; ++i) accessUnit[i] = char((i * 131 + sequence * 17) >> 3);
    qToBigEndian<qint32>(sequence, accessUnit.data());
    return encodeVideoFrame({1'700'000'000'000'000 + sequence, 1920, 1080}, accessUnit);
}

int sequenceOf(const QByteArray &payload) { return qFromBigEndian<qint32>(payload.constData() + kVideoHeaderSize); }

// Datagrams `link` sends for one copy of a frame of this payload.
int datagramsPerCopy(const DirectMediaLink &link, qsizetype payloadSize) {
    const int count = fragmentPartCount(payloadSize + 1 + kGcmOverhead);
    return count + (link.repair() == MediaRepair::blockCode ? link.paritySizer().parityCount(count) : 1);
}

class LossyMediaLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = fixture.approveSession();
        proxy = std::make_unique<UdpLossProxy>(QHostAddress(fixture.host()), fixture.server.port());
        DirectMediaLinkOptions hostOptions;
        hostOptions.keys = &hostKeys;
        DirectMediaLinkOptions viewerOptions;
        viewerOptions.keys = &viewerKeys;
        viewerOptions.incoming = [this](const QHostAddress &, quint16 port, QByteArrayView datagram) {
            if (port != proxy->port()) return true;
            ++fromProxy;
            if (const auto fragment = parseFragment(datagram)) fragments.push_back(fragment->header);
            return true;
        };
        auto both = [&]() -> QCoro::Task<void> {
            auto h = DirectMediaLink::establish(kPassword, RelaySessionFixture::kHostId, DirectPeerRole::host,
                                                fixture.host(), fixture.server.port(), session.sessionId,
                                                session.sessionSecret, hostOptions);
            auto v = DirectMediaLink::establish(kPassword, RelaySessionFixture::kViewerId, DirectPeerRole::controller,
                                                fixture.host(), proxy->port(), session.sessionId, session.relayToken,
                                                viewerOptions);
            host = co_await std::move(h);
            viewer = co_await std::move(v);
        };
        runTask(both(), 20s);
        ASSERT_TRUE(host && viewer) << "the links did not come up through the proxy";
        viewer->setPacketHandler([this](const RemotePacket &packet) { delivered.push_back(packet.payload); });
        viewer->setLossHandler([this] { ++losses; });
    }

    // Sends one frame and waits until every datagram of it has crossed the proxy (or was dropped
    // there) and the viewer's link has read everything the proxy forwarded. Only one frame is on
    // the way at a time, so no socket buffer can overflow and the proxy's loss pattern falls on
    // the same fragments in every run.
    void sendAndSettle(const QByteArray &payload, bool keyframe = false) {
        const quint64 expected = proxy->counters(kToViewer).impaired +
                                 quint64(datagramsPerCopy(*host, payload.size()) * (keyframe ? 3 : 1));
        ASSERT_GT(runTask(host->sendVideo(payload, keyframe), 15s), 0);
        ASSERT_TRUE(settled(expected));
    }

    bool settled(quint64 bulkDatagrams) {
        return spinUntil(
            [&] {
                return proxy->counters(kToViewer).impaired >= bulkDatagrams && proxy->pending() == 0 &&
                       fromProxy == proxy->counters(kToViewer).forwarded;
            },
            20s);
    }

    std::vector<int> deliveredSequences() const {
        std::vector<int> out;
        for (const QByteArray &payload : delivered) out.push_back(sequenceOf(payload));
        return out;
    }

    RelaySessionFixture fixture;
    test::ApprovedSession session;
    SessionKeyCache hostKeys;
    SessionKeyCache viewerKeys;
    std::unique_ptr<UdpLossProxy> proxy;
    std::shared_ptr<DirectMediaLink> host;
    std::shared_ptr<DirectMediaLink> viewer;
    quint64 fromProxy = 0;
    std::vector<FragmentHeader> fragments; // every fragment that reached the viewer
    std::vector<QByteArray> delivered;
    int losses = 0;
};

struct PromiseCase {
    double loss;
    quint64 seed;
    int promised;  // frames of 100 the scheme promises at this loss rate
    int delivered; // what this seed's loss pattern leaves, the same on every run
};

class BlockCodePromiseTest : public LossyMediaLinkTest, public ::testing::WithParamInterface<PromiseCase> {};

TEST_P(BlockCodePromiseTest, DeliversTheAgreedShareOf100KilobyteFrames) {
    const PromiseCase c = GetParam();
    host->setRepair(MediaRepair::blockCode);
    proxy->setImpairment(kToViewer, NetworkImpairment{.loss = c.loss, .impairFromSize = kBulk, .seed = c.seed});
    const UdpLossProxy::Counters before = proxy->counters(kToViewer);
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i) sendAndSettle(numberedPayload(i, 100'000 - kVideoHeaderSize));

    // The proxy really lost datagrams: about the rate asked for, of 100 × 81.
    const UdpLossProxy::Counters counters = proxy->counters(kToViewer);
    const quint64 lostDatagrams = counters.dropped - before.dropped;
    EXPECT_EQ(counters.impaired - before.impaired, quint64(kFrames * 81));
    EXPECT_GT(lostDatagrams, quint64(kFrames * 81 * c.loss / 3));
    EXPECT_GE(c.delivered, c.promised);
    EXPECT_EQ(int(delivered.size()), c.delivered) << lostDatagrams << " datagrams lost";
    for (std::size_t i = 0; i < delivered.size(); ++i)
        EXPECT_EQ(delivered[i], numberedPayload(sequenceOf(delivered[i]), 100'000 - kVideoHeaderSize));
    const std::vector<int> order = deliveredSequences();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                std::adjacent_find(order.begin(), order.end()) == order.end());
    // Every fragment used the agreed format.
    EXPECT_TRUE(std::all_of(fragments.begin(), fragments.end(), [](const FragmentHeader &h) { return h.coded; }));
}

// The promise: at least 99 % of frames at 1 % loss and 90 % at 5 %. Fixed seeds, so each case
// sees the same loss pattern (80, 377 and 404 datagrams of 8,100) on every run.
INSTANTIATE_TEST_SUITE_P(Seeded, BlockCodePromiseTest,
                         ::testing::Values(PromiseCase{0.01, 11, 99, 100}, PromiseCase{0.05, 23, 90, 99},
                                           PromiseCase{0.05, 24, 90, 99}));

TEST_F(LossyMediaLinkTest, ParitySizedFromTheViewersReportsCarriesFramesThroughTenPercentLoss) {
    host->setRepair(MediaRepair::blockCode);
    proxy->setImpairment(kToViewer, NetworkImpairment{.loss = 0.10, .impairFromSize = kBulk, .seed = 31});
    // The viewer's report every four frames, made from its link's counters as its reception meter
    // makes it; by frame count, not by time, so the loss pattern depends on the seed alone.
    DirectMediaLink::Counters last = viewer->counters();
    const auto report = [&] {
        const DirectMediaLink::Counters now = viewer->counters();
        VideoReceptionReport r;
        r.framesReceived = quint32(now.framesDelivered - last.framesDelivered);
        r.framesLost = quint32(now.framesLost - last.framesLost);
        r.fragmentsReceived = quint32(now.fragmentsAccepted - last.fragmentsAccepted);
        r.fragmentsLost = quint32(now.fragmentsLost - last.fragmentsLost);
        r.bytesReceived = quint32(now.bytesReceived - last.bytesReceived);
        last = now;
        // As it travels: encoded by the viewer, decoded by the host.
        const auto decoded = decodeVideoReceptionReport(encodeVideoReceptionReport(r));
        return decoded && host->takeReceptionReport(*decoded);
    };
    const qsizetype size = 100'000 - kVideoHeaderSize;
    const int base = codedParityPerBlock(72);
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i) {
        sendAndSettle(numberedPayload(i, size));
        if (i % 4 == 3) {
            ASSERT_TRUE(report()) << i;
        }
    }
    const std::size_t lossyFragments = fragments.size();
    const std::size_t lossyDeliveries = delivered.size();
    // Without the reports this loss leaves about 70 of 100 (see media_link_bench); this seed leaves
    // 99 with them. Only the bound is asserted: whether a frame that could not be rebuilt is given
    // up by its time limit or by a later frame depends on the machine's speed, which can move its
    // lost fragments into another report, and so the parity and the loss pattern after it.
    EXPECT_GE(int(lossyDeliveries), 95);
    const auto raised = std::count_if(fragments.begin(), fragments.end(),
                                      [&](const FragmentHeader &h) { return h.parityCount > base; });
    EXPECT_GT(raised, std::ptrdiff_t(lossyFragments / 2));

    // The loss ends: within two reports the frames go at the base parity again.
    proxy->setImpairment(kToViewer, NetworkImpairment{.impairFromSize = kBulk});
    for (int i = kFrames; i < kFrames + 12; ++i) {
        sendAndSettle(numberedPayload(i, size));
        if (i % 4 == 3) {
            ASSERT_TRUE(report()) << i;
        }
    }
    EXPECT_EQ(fragments.back().parityCount, base);
    EXPECT_EQ(delivered.size(), lossyDeliveries + 12);

    for (const QByteArray &payload : delivered) EXPECT_EQ(payload, numberedPayload(sequenceOf(payload), size));
    const std::vector<int> order = deliveredSequences();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                std::adjacent_find(order.begin(), order.end()) == order.end());
}

TEST_F(LossyMediaLinkTest, APeerThatTookNothingUpGetsOneParityPartPerFrame) {
    // Under the same 1 % loss a plain peer still gets frames; each one in the format it reads.
    proxy->setImpairment(kToViewer, NetworkImpairment{.loss = 0.01, .impairFromSize = kBulk, .seed = 5});
    const std::vector<std::pair<qsizetype, bool>> frames = {{100'000, false}, {3000, false}, {20'000, true}, {300, false}};
    for (std::size_t i = 0; i < frames.size(); ++i)
        sendAndSettle(numberedPayload(int(i), frames[i].first - kVideoHeaderSize), frames[i].second);

    ASSERT_FALSE(fragments.empty());
    for (const FragmentHeader &h : fragments) {
        EXPECT_FALSE(h.coded);
        EXPECT_EQ(h.parityCount, 1);
        EXPECT_LE(h.partIndex, h.partCount); // at most one parity part, index = count
    }
    const std::vector<int> order = deliveredSequences();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_FALSE(delivered.empty());
}

class ReorderingTest : public LossyMediaLinkTest, public ::testing::WithParamInterface<MediaRepair> {};

TEST_P(ReorderingTest, DuplicatedAndReorderedDatagramsNeverDeliverAFrameTwiceOrOutOfOrder) {
    host->setRepair(GetParam());
    proxy->setImpairment(kToViewer, NetworkImpairment{.loss = 0.02,
                                                      .duplicate = 0.2,
                                                      .reorder = 0.2,
                                                      .jitter = 4ms,
                                                      .reorderDelay = 6ms,
                                                      .impairFromSize = kBulk,
                                                      .seed = 77});
    // Frames back to back, so datagrams of one frame overtake those of the one before.
    quint64 expected = proxy->counters(kToViewer).impaired;
    for (int i = 0; i < 40; ++i) {
        const qsizetype size = i % 3 == 0 ? 12'000 : 2500;
        const bool keyframe = i % 10 == 0;
        const QByteArray payload = numberedPayload(i, size);
        expected += quint64(datagramsPerCopy(*host, payload.size()) * (keyframe ? 3 : 1));
        ASSERT_GT(runTask(host->sendVideo(payload, keyframe), 15s), 0);
    }
    ASSERT_TRUE(settled(expected));

    const UdpLossProxy::Counters counters = proxy->counters(kToViewer);
    EXPECT_GT(counters.duplicated, 0u);
    EXPECT_GT(counters.reordered, 0u);
    const std::vector<int> order = deliveredSequences();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                std::adjacent_find(order.begin(), order.end()) == order.end())
        << ::testing::PrintToString(order);
    for (const QByteArray &payload : delivered) {
        const int i = sequenceOf(payload);
        EXPECT_EQ(payload, numberedPayload(i, i % 3 == 0 ? 12'000 : 2500));
    }
}

INSTANTIATE_TEST_SUITE_P(EitherScheme, ReorderingTest,
                         ::testing::Values(MediaRepair::singleParity, MediaRepair::blockCode),
                         [](const auto &info) {
                             return info.param == MediaRepair::blockCode ? "BlockCode" : "SingleParity";
                         });

TEST(UdpLossProxyTest, RateLimitSpacesDatagramsAtTheGivenRate) {
    QUdpSocket service;
    ASSERT_TRUE(service.bind(QHostAddress::LocalHost, 0));
    UdpLossProxy proxy(QHostAddress::LocalHost, service.localPort());
    // 1 Mbit/s: a 1,250-byte datagram every 10 ms; a queue long enough to keep them all.
    proxy.setImpairment(UdpLossProxy::Direction::toService,
                        NetworkImpairment{.rateBitsPerSecond = 1'000'000, .queueLimit = 5s});
    QUdpSocket client;
    ASSERT_TRUE(client.bind(QHostAddress::LocalHost, 0));
    QElapsedTimer clock;
    clock.start();
    constexpr int kDatagrams = 20;
    for (int i = 0; i < kDatagrams; ++i)
        ASSERT_EQ(client.writeDatagram(QByteArray(1250, char(i)), QHostAddress::LocalHost, proxy.port()), 1250);
    std::vector<QByteArray> received;
    ASSERT_TRUE(spinUntil(
        [&] {
            while (service.hasPendingDatagrams()) {
                QByteArray datagram(2048, Qt::Uninitialized);
                datagram.resize(service.readDatagram(datagram.data(), datagram.size()));
                received.push_back(datagram);
            }
            return int(received.size()) == kDatagrams;
        },
        20s));
    // The last one cannot leave before the nineteen ahead of it had their 10 ms each.
    EXPECT_GE(clock.elapsed(), (kDatagrams - 1) * 10);
    for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(received[std::size_t(i)], QByteArray(1250, char(i))) << i;
    EXPECT_EQ(proxy.counters(UdpLossProxy::Direction::toService).dropped, 0u);
}

} // namespace
