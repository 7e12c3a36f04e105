// Prints throughput figures as ratios against baselines measured in the same process:
//   secure channel over a relay lane of the real server, each way (viewer to host and host to
//     viewer), fed as a file sender feeds it (sendBulk per chunk), with sender and receiver on
//     one event thread; meanwhile the viewer sends a pointer packet every 10 ms on the same lane
//     and on the session's control lane, the host answers each at once, and the round trips are
//     timed (against the same round trip on the idle lane);
//   the time per packet that is neither cipher nor transport: packet / secure − packet / plain −
//     packet / AES-GCM (the channel's own cost);
//   the same relay lane carrying the same bytes without encryption (the transport's own cost);
//   OpenSSL AES-256-GCM sealing and opening the same bytes in memory (the cipher's own cost);
// and the time of one key derivation.
//
//   secure_channel_bench [megabytes per run, default 256] [repetitions, default 3]
#include "network/channel_labels.h"
#include "network/secure_channel.h"
#include "network/session_key_cache.h"
#include "network/session_packets.h"
#include "network/relay_session_fixture.h"

#include "support/coro_test.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using namespace ostrel;
using ostrel::test::runTask;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double megabytesPerSecond(qint64 bytes, qint64 nanoseconds) { return double(bytes) / 1e6 / (double(nanoseconds) / 1e9); }

// Raw EVP calls, not our wrapper: the baseline must not share our code.
double opensslSealOpen(const QByteArray &packet, int count) {
    unsigned char key[32], nonce[12], tag[16];
    RAND_bytes(key, sizeof key);
    std::vector<unsigned char> sealed(size_t(packet.size())), opened(size_t(packet.size()));
    const auto *aad = reinterpret_cast<const unsigned char *>("bench-session");
    EVP_CIPHER_CTX *encrypt = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *decrypt = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(encrypt, EVP_aes_256_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(decrypt, EVP_aes_256_gcm(), nullptr, key, nullptr);
    QElapsedTimer clock;
    clock.start();
    int length = 0;
    for (int i = 0; i < count; ++i) {
        RAND_bytes(nonce, sizeof nonce);
        EVP_EncryptInit_ex(encrypt, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(encrypt, nullptr, &length, aad, 13);
        EVP_EncryptUpdate(encrypt, sealed.data(), &length, reinterpret_cast<const unsigned char *>(packet.data()),
                          int(packet.size()));
        EVP_EncryptFinal_ex(encrypt, sealed.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(encrypt, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(decrypt, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(decrypt, nullptr, &length, aad, 13);
        EVP_DecryptUpdate(decrypt, opened.data(), &length, sealed.data(), int(sealed.size()));
        EVP_CIPHER_CTX_ctrl(decrypt, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(decrypt, opened.data() + length, &length) != 1) std::abort();
    }
    const qint64 elapsed = clock.nsecsElapsed();
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
    return megabytesPerSecond(qint64(packet.size()) * count, elapsed);
}

constexpr quint8 kStreamEnd = 200;      // viewer to host: the stream is over
constexpr quint8 kStreamEndReply = 201; // host to viewer: so is the host's loop

struct StreamResult {
    double megabytesPerSecond = 0;
    std::vector<double> sameLaneMs;    // pointer to answer on the streaming lane
    std::vector<double> controlLaneMs; // pointer to answer on the control lane
};

struct Probes {
    std::deque<qint64> sent;
    std::vector<double> *trips;
};

// `count` packets from one end to the other with sendBulk, while the viewer probes both lanes.
QCoro::Task<StreamResult> secureStream(std::shared_ptr<SecureChannel> viewer, std::shared_ptr<SecureChannel> host,
                                       std::shared_ptr<SecureChannel> viewerControl,
                                       std::shared_ptr<SecureChannel> hostControl, bool fromViewer, QByteArray packet,
                                       int count) {
    StreamResult result;
    const qint64 total = qint64(packet.size()) * count;
    qint64 received = 0;
    bool streaming = true;
    QElapsedTimer clock;
    Probes mediaProbes{{}, &result.sameLaneMs};
    Probes controlProbes{{}, &result.controlLaneMs};

    // The host's loop on a lane: counts chunks, answers pointers, ends at the stream's end.
    auto hostLoop = [&](SecureChannel &lane) -> QCoro::Task<void> {
        bool running = true;
        while (running) {
            const RemotePacket next = co_await lane.receive(QDeadlineTimer(60s));
            if (next.type == PacketType::fileChunk) received += next.payload.size();
            else if (next.type == PacketType::pointerPosition) lane.send(PacketType::keepAliveReply);
            else if (next.type == kStreamEnd) {
                lane.send(kStreamEndReply);
                running = false;
            }
        }
    };
    auto viewerLoop = [&](SecureChannel &lane, Probes &probes) -> QCoro::Task<void> {
        bool running = true;
        while (running) {
            const RemotePacket next = co_await lane.receive(QDeadlineTimer(60s));
            if (next.type == PacketType::fileChunk) received += next.payload.size();
            else if (next.type == PacketType::keepAliveReply && !probes.sent.empty()) {
                probes.trips->push_back(double(clock.nsecsElapsed() - probes.sent.front()) / 1e6);
                probes.sent.pop_front();
            } else if (next.type == kStreamEndReply) running = false;
        }
    };
    auto prober = [&]() -> QCoro::Task<void> {
        while (streaming) {
            co_await QCoro::sleepFor(10ms);
            if (!streaming) break;
            for (auto [lane, probes] : {std::pair{viewer.get(), &mediaProbes}, std::pair{viewerControl.get(), &controlProbes}}) {
                probes->sent.push_back(clock.nsecsElapsed());
                lane->send(PacketType::pointerPosition, encodePointerPosition({1000, 2000}));
            }
        }
    };

    clock.start();
    auto hostMediaDone = hostLoop(*host);
    auto hostControlDone = hostLoop(*hostControl);
    auto viewerMediaDone = viewerLoop(*viewer, mediaProbes);
    auto viewerControlDone = viewerLoop(*viewerControl, controlProbes);
    auto proberDone = prober();
    SecureChannel &from = fromViewer ? *viewer : *host;
    std::optional<SendCompletion> last;
    for (int i = 0; i < count; ++i) last = co_await from.sendBulk(PacketType::fileChunk, packet, QDeadlineTimer(30s));
    co_await last->wait(QDeadlineTimer(30s));
    while (received < total) co_await QCoro::sleepFor(1ms);
    const qint64 elapsed = clock.nsecsElapsed();
    streaming = false;
    co_await std::move(proberDone);
    viewer->send(kStreamEnd);
    viewerControl->send(kStreamEnd);
    co_await std::move(hostMediaDone);
    co_await std::move(hostControlDone);
    co_await std::move(viewerMediaDone);
    co_await std::move(viewerControlDone);
    if (received != total) std::abort();
    result.megabytesPerSecond = megabytesPerSecond(total, elapsed);
    co_return result;
}

// Pointer round trips on the idle lane: the floor for the figures measured during a stream.
QCoro::Task<std::vector<double>> idleRoundTrips(std::shared_ptr<SecureChannel> viewer, std::shared_ptr<SecureChannel> host,
                                                int count) {
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer clock;
        clock.start();
        viewer->send(PacketType::pointerPosition, encodePointerPosition({1, 2}));
        const RemotePacket probe = co_await host->receive(QDeadlineTimer(10s));
        host->send(PacketType::keepAliveReply);
        const RemotePacket answer = co_await viewer->receive(QDeadlineTimer(10s));
        if (probe.type != PacketType::pointerPosition || answer.type != PacketType::keepAliveReply) std::abort();
        trips.push_back(double(clock.nsecsElapsed()) / 1e6);
        co_await QCoro::sleepFor(2ms);
    }
    co_return trips;
}

QCoro::Task<double> plainThroughput(std::shared_ptr<ByteChannel> sender, std::shared_ptr<ByteChannel> receiver,
                                    QByteArray packet, int count) {
    QElapsedTimer clock;
    clock.start();
    auto receiveAll = [&]() -> QCoro::Task<void> {
        std::array<char, 4> header;
        QByteArray body(packet.size(), Qt::Uninitialized);
        for (int i = 0; i < count; ++i) {
            co_await receiver->readInto(header, QDeadlineTimer(30s));
            co_await receiver->readInto(std::span<char>(body.data(), size_t(body.size())), QDeadlineTimer(30s));
        }
    };
    auto receiving = receiveAll();
    QByteArray framed(4 + packet.size(), Qt::Uninitialized);
    std::memcpy(framed.data() + 4, packet.constData(), size_t(packet.size()));
    // The same bytes as the secure channel's frames, written whole, waiting only when the lane
    // backs up: the transport's own cost.
    for (int i = 0; i < count; ++i) {
        sender->add(framed);
        if (sender->hasPendingWrites()) co_await sender->flush(QDeadlineTimer(30s));
    }
    co_await std::move(receiving);
    co_return megabytesPerSecond(qint64(packet.size()) * count, clock.nsecsElapsed());
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    const int repetitions = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    std::vector<double> derivations;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        const AesKey key = deriveSessionKey(QStringLiteral("contraseña"), kChannelSaltLabel, QStringLiteral("bench-%1").arg(i));
        derivations.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (key[0] == 0 && key[1] == 0 && key[2] == 0 && key[3] == 0) std::printf(" "); // keep the result alive
    }
    std::printf("key derivation (PBKDF2-HMAC-SHA-256, 100,000 iterations): %.1f ms (median of 5)\n", median(derivations));

    test::RelaySessionFixture relay;
    const test::ApprovedSession session = relay.approveSession();
    const test::LanePair mediaLanes = relay.openLanes(session, RelayLane::media);
    const test::LanePair controlLanes = relay.openLanes(session, RelayLane::control);
    const test::LanePair plainLanes = relay.openLanes(relay.approveSession(), RelayLane::media);

    SessionKeyCache viewerKeys, hostKeys;
    auto openLane = [&](const test::LanePair &lanes) {
        auto viewer = runTask(SecureChannel::create(lanes.viewer, QStringLiteral("contraseña"), session.sessionId, viewerKeys));
        viewer->send(PacketType::hello, kHelloPayload.toByteArray());
        auto host = runTask(SecureChannel::acceptFirstPacket(lanes.host, {QStringLiteral("contraseña")}, session.sessionId,
                                                             QDeadlineTimer(10s), hostKeys))
                        .channel;
        return std::pair{viewer, host};
    };
    const auto [viewer, host] = openLane(mediaLanes);
    const auto [viewerControl, hostControl] = openLane(controlLanes);

    const std::vector<double> idle = runTask(idleRoundTrips(viewer, host, 50), 120s);
    std::printf("pointer round trip on the idle lane: p50 %.2f ms, p99 %.2f ms\n", percentile(idle, 0.5),
                percentile(idle, 0.99));

    std::printf("%-9s %-13s %9s %9s %9s %7s %7s %10s %17s %17s\n", "packet", "direction", "secure", "plain", "AES-GCM",
                "sec/pl", "sec/AES", "own us/pkt", "RTT same lane", "RTT control lane");
    std::printf("%-9s %-13s %9s %9s %9s %7s %7s %10s %17s %17s\n", "", "", "MB/s", "MB/s", "MB/s", "", "", "",
                "p50/max ms", "p50/max ms");
    for (const qsizetype size : {qsizetype(16 * 1024), qsizetype(1024 * 1024)}) {
        QByteArray packet(size, Qt::Uninitialized);
        RAND_bytes(reinterpret_cast<unsigned char *>(packet.data()), int(size));
        const int count = int(std::max<qint64>(1, megabytes * 1'000'000 / size));
        for (const bool fromViewer : {true, false}) {
            std::vector<double> secure, plain, aes, own, sameLane, controlLane;
            for (int r = 0; r < repetitions; ++r) {
                const StreamResult streamed =
                    runTask(secureStream(viewer, host, viewerControl, hostControl, fromViewer, packet, count), 300s);
                secure.push_back(streamed.megabytesPerSecond);
                sameLane.insert(sameLane.end(), streamed.sameLaneMs.begin(), streamed.sameLaneMs.end());
                controlLane.insert(controlLane.end(), streamed.controlLaneMs.begin(), streamed.controlLaneMs.end());
                plain.push_back(runTask(fromViewer ? plainThroughput(plainLanes.viewer, plainLanes.host, packet, count)
                                                   : plainThroughput(plainLanes.host, plainLanes.viewer, packet, count),
                                        300s));
                aes.push_back(opensslSealOpen(packet, count));
                // Microseconds per packet: MB/s is bytes per microsecond.
                own.push_back(double(size) / secure.back() - double(size) / plain.back() - double(size) / aes.back());
            }
            const double sv = median(secure), p = median(plain), a = median(aes);
            std::printf("%-9s %-13s %9.0f %9.0f %9.0f %7.2f %7.2f %10.1f %8.2f / %6.1f %8.2f / %6.1f\n",
                        QStringLiteral("%1 KiB").arg(size / 1024).toLatin1().constData(),
                        fromViewer ? "viewer->host" : "host->viewer", sv, p, a, sv / p, sv / a, median(own),
                        percentile(sameLane, 0.5), percentile(sameLane, 1.0), percentile(controlLane, 0.5),
                        percentile(controlLane, 1.0));
        }
    }
    for (const auto &channel : {viewer, host, viewerControl, hostControl}) runTask(channel->close());
    return 0;
}
