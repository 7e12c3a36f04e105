// Prints, for two direct media links that met through the real rendezvous server on loopback
// (one event thread, as in the two session processes):
//   frames per second for 100 KB video frames with parity, against plain UDP sockets carrying
//     datagrams of the same count and sizes, unencrypted and unpaced, in the same run (ratio);
//   the share of frames delivered when 1 % and 5 % of the datagrams are lost at random, for
//     ordinary frames and for keyframes (three copies), beside what one parity part per frame
//     predicts and what no parity at all would give.
//
//   media_link_bench [frames per run, default 400] [repetitions, default 3]
#include "network/direct_media_link.h"
#include "network/media_fragments.h"
#include "network/relay_session_fixture.h"
#include "network/session_key_cache.h"

#include "support/coro_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUdpSocket>

#include <algorithm>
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
        hostOptions.outgoing = [this](QByteArrayView) {
            return m_lossRate == 0.0 || std::uniform_real_distribution<double>(0, 1)(m_lossRandom) >= m_lossRate;
        };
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

    // Frames per second through the link, and the share delivered, at the given loss rate.
    std::pair<double, double> run(int frames, bool keyframes, double lossRate) {
        m_lossRate = lossRate;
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
        spinUntil([&] { return m_delivered >= frames; }, lossRate > 0 ? 500ms : 5s);
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        m_lossRate = 0;
        spinFor(350ms); // lets unfinished frames expire before the next run
        return {m_delivered / seconds, double(m_delivered) / frames};
    }

private:
    test::RelaySessionFixture m_fixture;
    test::ApprovedSession m_session;
    SessionKeyCache m_hostKeys;
    SessionKeyCache m_viewerKeys;
    Links m_links;
    double m_lossRate = 0;
    std::mt19937 m_lossRandom{12345};
    int m_delivered = 0;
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

// Probability that a frame of `datagrams` datagrams loses at most `repairable` of them.
double predictedShare(int datagrams, double loss, int repairable) {
    double share = 0;
    for (int k = 0; k <= repairable; ++k)
        share += std::tgamma(datagrams + 1.0) / (std::tgamma(k + 1.0) * std::tgamma(datagrams - k + 1.0)) *
                 std::pow(loss, k) * std::pow(1 - loss, datagrams - k);
    return share;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? QByteArray(argv[1]).toInt() : 400;
    const int repetitions = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    Bench bench;
    std::vector<double> linkFps, plainFps, ratios;
    for (int r = 0; r < repetitions; ++r) {
        const auto [fps, share] = bench.run(frames, false, 0.0);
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

    std::printf("share of frames delivered under random datagram loss:\n");
    for (const double loss : {0.01, 0.05}) {
        std::vector<double> ordinary, keyframes;
        for (int r = 0; r < repetitions; ++r) {
            ordinary.push_back(bench.run(frames, false, loss).second);
            keyframes.push_back(bench.run(std::max(1, frames / 4), true, loss).second);
        }
        std::printf("  %2.0f %% loss: frames %5.1f %% (one parity part predicts %5.1f %%, no parity %5.1f %%); "
                    "keyframes %5.1f %%\n",
                    loss * 100, median(ordinary) * 100, predictedShare(parts + 1, loss, 1) * 100,
                    predictedShare(parts, loss, 0) * 100, median(keyframes) * 100);
    }
    return 0;
}
