// Prints, for two direct media links that met through the real rendezvous server on loopback
// (one event thread, as in the two session processes):
//   frames per second for 100 KB video frames with parity, against plain UDP sockets carrying
//     datagrams of the same count and sizes, unencrypted and unpaced, in the same run (ratio);
//   the share of 100 KB frames delivered when 0, 0.5, 1, 2, 5 and 10 % of the datagrams towards
//     the viewer are lost at random in a seeded proxy, under the single parity part that every peer
//     reads ("single parity") and under the block code both sides agree on ("agreed"), one line per
//     loss rate:
//       "  5 % loss: single parity 10.2 %, agreed 93.1 %, overhead 14 %, parity 9.0 parts a frame"
//     where the overhead is the agreed scheme's bytes on the wire beyond the encrypted frame
//     (headers and parity) and the parity its mean parity parts per frame; the single-parity
//     scheme's overhead is printed above the table. Both schemes see the same loss pattern (same
//     seed, same datagram positions). The viewer reports its reception to the host every 250 ms,
//     as a session does, and the host sizes the block code's parity from those reports; the links
//     carry on from one run to the next, as a session would.
//
//   media_link_bench [frames per run, default 400] [repetitions, default 3]
#include "network/direct_media_link.h"
#include "network/media_fragments.h"
#include "network/relay_session_fixture.h"
#include "network/session_key_cache.h"
#include "network/video_reception_report.h"

#include "support/coro_test.h"
#include "support/network/udp_loss_proxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUdpSocket>

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace std::chrono_literals;
using namespace ostrel;
using ostrel::test::runTask;
using ostrel::test::spinFor;
using ostrel::test::spinUntil;

namespace {

constexpr qsizetype kFrameBytes = 100'000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QByteArray randomBytes(qsizetype size, std::mt19937 &random) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes) c = char(random());
    return bytes;
}

struct Links {
    std::shared_ptr<DirectMediaLink> host;
    std::shared_ptr<DirectMediaLink> viewer;
};

class Bench {
public:
    Bench() : m_session(m_fixture.approveSession()) {
        DirectMediaLinkOptions hostOptions;
        hostOptions.keys = &m_hostKeys;
        DirectMediaLinkOptions viewerOptions;
        viewerOptions.keys = &m_viewerKeys;
        auto both = [&]() -> QCoro::Task<Links> {
            const QString host = m_fixture.host();
            const quint16 port = m_fixture.server.port();
            auto h = DirectMediaLink::establish("contraseña", test::RelaySessionFixture::kHostId, DirectPeerRole::host,
                                                host, port, m_session.sessionId, m_session.sessionSecret, hostOptions);
            auto v = DirectMediaLink::establish("contraseña", test::RelaySessionFixture::kViewerId,
                                                DirectPeerRole::controller, host, port, m_session.sessionId,
                                                m_session.relayToken, viewerOptions);
            Links links;
            links.host = co_await std::move(h);
            links.viewer = co_await std::move(v);
            co_return links;
        };
        m_links = runTask(both(), 15s);
        if (!m_links.host || !m_links.viewer) throw std::runtime_error("the media links did not come up");
        if (m_links.host->isRelayed()) std::printf("note: the links went through the server's relay\n");
        m_links.viewer->setPacketHandler([this](const RemotePacket &) { ++m_delivered; });
    }

    // Frames per second through the link, and the share delivered.
    std::pair<double, double> run(int frames, bool keyframes) {
        m_delivered = 0;
        std::mt19937 random(7);
        std::vector<QByteArray> payloads;
        for (int i = 0; i < 8; ++i) payloads.push_back(randomBytes(kFrameBytes, random));
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < frames; ++i) {
            const qint64 number = runTask(m_links.host->sendVideo(payloads[i % payloads.size()], keyframes), 30s);
            if (number < 0) throw std::runtime_error("the link refused a frame");
        }
        spinUntil([&] { return m_delivered >= frames; }, 5s);
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        return {m_delivered / seconds, double(m_delivered) / frames};
    }

private:
    test::RelaySessionFixture m_fixture;
    test::ApprovedSession m_session;
    SessionKeyCache m_hostKeys;
    SessionKeyCache m_viewerKeys;
    Links m_links;
    int m_delivered = 0;
};

// Two links whose datagrams towards the viewer cross a seeded lossy proxy (the viewer reaches the
// server through it, so the links meet on the server's relay).
class LossBench {
public:
    LossBench()
        : m_session(m_fixture.approveSession()),
          m_proxy(QHostAddress(m_fixture.host()), m_fixture.server.port()) {
        // The server keeps a session without lanes for a minute only; these runs take longer.
        m_lanes = m_fixture.openLanes(m_session);
        DirectMediaLinkOptions hostOptions;
        hostOptions.keys = &m_hostKeys;
        hostOptions.outgoing = [this](QByteArrayView datagram) {
            if (datagram.size() >= kBulk) m_bytesSent += quint64(datagram.size());
            return true;
        };
        DirectMediaLinkOptions viewerOptions;
        viewerOptions.keys = &m_viewerKeys;
        viewerOptions.incoming = [this](const QHostAddress &, quint16 port, QByteArrayView) {
            if (port == m_proxy.port()) ++m_fromProxy;
            return true;
        };
        auto both = [&]() -> QCoro::Task<Links> {
            const QString host = m_fixture.host();
            auto h = DirectMediaLink::establish("contraseña", test::RelaySessionFixture::kHostId, DirectPeerRole::host,
                                                host, m_fixture.server.port(), m_session.sessionId,
                                                m_session.sessionSecret, hostOptions);
            auto v = DirectMediaLink::establish("contraseña", test::RelaySessionFixture::kViewerId,
                                                DirectPeerRole::controller, host, m_proxy.port(), m_session.sessionId,
                                                m_session.relayToken, viewerOptions);
            Links links;
            links.host = co_await std::move(h);
            links.viewer = co_await std::move(v);
            co_return links;
        };
        m_links = runTask(both(), 20s);
        if (!m_links.host || !m_links.viewer) throw std::runtime_error("the media links did not come up");
        m_links.viewer->setPacketHandler([this](const RemotePacket &) { ++m_delivered; });
    }

    struct Result {
        double delivered = 0; // share of frames
        double overhead = 0;  // bytes on the wire beyond the encrypted frames, as a share of them
        double parityPerFrame = 0;
    };

    // One frame on the way at a time: the next goes once every datagram of the last one has
    // crossed the proxy and reached the viewer, so the loss pattern depends on the seed alone.
    // Frames since the last call some of whose datagrams were lost before the proxy.
    int takeUnsettled() { return std::exchange(m_unsettled, 0); }

    Result run(int frames, MediaRepair repair, double loss, quint64 seed) {
        m_links.host->setRepair(repair);
        m_proxy.setImpairment(test::UdpLossProxy::Direction::toClient,
                              test::NetworkImpairment{.loss = loss, .impairFromSize = kBulk, .seed = seed});
        std::mt19937 random(7);
        const QByteArray payload = randomBytes(kFrameBytes, random);
        const qsizetype encrypted = kFrameBytes + 1 + kGcmOverhead;
        const int parts = fragmentPartCount(encrypted);
        m_delivered = 0;
        m_bytesSent = 0;
        quint64 paritySent = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 nextReport = kReportPeriodMs;
        for (int i = 0; i < frames; ++i) {
            // 30 frames a second, as a session sends them, and below the server's relay limit for
            // one session (8 MiB/s), which would otherwise add losses of its own.
            while (clock.elapsed() < qint64(i) * 1000 / kFramesPerSecond) spinFor(1ms);
            if (clock.elapsed() >= nextReport) {
                report();
                nextReport += kReportPeriodMs;
            }
            const int parity =
                repair == MediaRepair::blockCode ? m_links.host->paritySizer().parityCount(parts) : 1;
            paritySent += quint64(parity);
            const quint64 expected =
                m_proxy.counters(test::UdpLossProxy::Direction::toClient).impaired + quint64(parts + parity);
            if (runTask(m_links.host->sendVideo(payload, false), 30s) < 0)
                throw std::runtime_error("the link refused a frame");
            const bool settled = spinUntil(
                [&] {
                    const auto c = m_proxy.counters(test::UdpLossProxy::Direction::toClient);
                    return c.impaired >= expected && m_proxy.pending() == 0 && m_fromProxy == c.forwarded;
                },
                2s);
            if (!settled) ++m_unsettled;
        }
        // A last frame lost at the end is never followed by one that reveals it; it is simply not
        // counted as delivered.
        return {double(m_delivered) / frames, double(m_bytesSent) / (double(encrypted) * frames) - 1,
                double(paritySent) / frames};
    }

private:
    // What the viewer's link received since the last report, handed to the host as a session
    // carries it: encoded by the viewer, decoded by the host.
    void report() {
        const DirectMediaLink::Counters now = m_links.viewer->counters();
        VideoReceptionReport r;
        r.periodMicros = quint32(kReportPeriodMs * 1000);
        r.framesReceived = quint32(now.framesDelivered - m_reported.framesDelivered);
        r.framesLost = quint32(now.framesLost - m_reported.framesLost);
        r.fragmentsReceived = quint32(now.fragmentsAccepted - m_reported.fragmentsAccepted);
        r.fragmentsLost = quint32(now.fragmentsLost - m_reported.fragmentsLost);
        r.bytesReceived = quint32(now.bytesReceived - m_reported.bytesReceived);
        m_reported = now;
        if (const auto decoded = decodeVideoReceptionReport(encodeVideoReceptionReport(r)))
            m_links.host->takeReceptionReport(*decoded);
    }

    static constexpr qint64 kReportPeriodMs = 250;
    static constexpr qsizetype kBulk = 200; // fragments of these frames; probes and texts are shorter
    static constexpr int kFramesPerSecond = 30;

    test::RelaySessionFixture m_fixture;
    test::ApprovedSession m_session;
    test::UdpLossProxy m_proxy;
    test::LanePair m_lanes;
    SessionKeyCache m_hostKeys;
    SessionKeyCache m_viewerKeys;
    Links m_links;
    DirectMediaLink::Counters m_reported; // the viewer's counters at the last report
    quint64 m_fromProxy = 0;
    quint64 m_bytesSent = 0;
    int m_delivered = 0;
    int m_unsettled = 0; // frames some of whose datagrams never reached the proxy
};

// The same datagrams (count and sizes of a frame's fragments and parity) between two plain UDP
// sockets on loopback: no encryption, no parity computation, no pacing, no reassembly.
double plainUdpFramesPerSecond(int frames) {
    QUdpSocket sender;
    QUdpSocket receiver;
    sender.bind(QHostAddress::LocalHost, 0);
    receiver.bind(QHostAddress::LocalHost, 0);
    receiver.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 << 20));
    const qsizetype encrypted = kFrameBytes + 16 + 29; // video payload as sent by the link
    const int parts = fragmentPartCount(encrypted);
    std::vector<char> datagram(kMaxFragmentDatagram, 'v');
    std::vector<char> incoming(65536);
    qint64 received = 0;
    const qint64 expected = qint64(frames) * (parts + 1);
    QElapsedTimer clock;
    clock.start();
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i <= parts; ++i) {
            const qsizetype size =
                kFragmentHeaderSize + (i == parts ? kFragmentPartSize : fragmentPartLength(quint32(encrypted), i));
            sender.writeDatagram(datagram.data(), size, QHostAddress::LocalHost, receiver.localPort());
        }
        while (receiver.hasPendingDatagrams()) {
            receiver.readDatagram(incoming.data(), qint64(incoming.size()));
            ++received;
        }
    }
    spinUntil([&] {
        while (receiver.hasPendingDatagrams()) {
            receiver.readDatagram(incoming.data(), qint64(incoming.size()));
            ++received;
        }
        return received >= expected;
    }, 2s);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    return (double(received) / (parts + 1)) / seconds;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? QByteArray(argv[1]).toInt() : 400;
    const int repetitions = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    Bench bench;
    std::vector<double> linkFps, plainFps, ratios;
    for (int r = 0; r < repetitions; ++r) {
        const auto [fps, share] = bench.run(frames, false);
        if (share < 1.0) std::printf("note: %.1f %% of the frames were lost without any injected loss\n", (1 - share) * 100);
        const double plain = plainUdpFramesPerSecond(frames);
        linkFps.push_back(fps);
        plainFps.push_back(plain);
        ratios.push_back(fps / plain);
    }
    const int parts = fragmentPartCount(kFrameBytes + 16 + 29);
    std::printf("100 KB frames (%d data parts + 1 parity), %d frames per run, median of %d runs\n", parts, frames,
                repetitions);
    std::printf("  direct media link:      %8.0f frames/s\n", median(linkFps));
    std::printf("  plain UDP, same sizes:  %8.0f frames/s\n", median(plainFps));
    std::printf("  ratio link / plain:     %8.3f\n", median(ratios));

    // The same frame count and seeds for both schemes; the share is summed over the repetitions,
    // each with its own seed.
    LossBench lossy;
    const double singleParity0 = lossy.run(std::min(frames, 20), MediaRepair::singleParity, 0, 1).overhead;
    std::printf("share of 100 KB frames delivered under random datagram loss (%d frames a run at 30 a second, "
                "%d seeded runs); the single-parity scheme's overhead is %.1f %%:\n",
                frames, repetitions, singleParity0 * 100);
    for (const double loss : {0.0, 0.005, 0.01, 0.02, 0.05, 0.10}) {
        double singleParity = 0;
        double agreed = 0;
        double overhead = 0;
        double parity = 0;
        for (int r = 0; r < repetitions; ++r) {
            const quint64 seed = 1000 + quint64(r);
            singleParity += lossy.run(frames, MediaRepair::singleParity, loss, seed).delivered / repetitions;
            const LossBench::Result coded = lossy.run(frames, MediaRepair::blockCode, loss, seed);
            agreed += coded.delivered / repetitions;
            overhead += coded.overhead / repetitions;
            parity += coded.parityPerFrame / repetitions;
        }
        std::printf("  %g %% loss: single parity %.1f %%, agreed %.1f %%, overhead %.0f %%, parity %.1f parts a frame\n",
                    loss * 100, singleParity * 100, agreed * 100, overhead * 100, parity);
        if (const int unsettled = lossy.takeUnsettled())
            std::printf("note: %d frames lost datagrams before the proxy\n", unsettled);
        std::fflush(stdout);
    }
    return 0;
}
