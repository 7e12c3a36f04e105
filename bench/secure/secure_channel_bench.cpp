// Prints throughput figures as ratios against baselines measured in the same process:
//   secure channel over a relay lane of the real server (the viewer's channel sends, the host's
//     receives, one event thread as in a session process),
//   the same relay lane carrying the same bytes without encryption (the transport's own cost),
//   OpenSSL AES-256-GCM sealing and opening the same bytes in memory (the cipher's own cost);
// and the time of one PBKDF2 key derivation.
//
//   secure_channel_bench [megabytes per run, default 256] [repetitions, default 3]
#include "network/channel_labels.h"
#include "network/secure_channel.h"
#include "network/session_key_cache.h"
#include "network/relay_session_fixture.h"

#include "support/coro_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <deque>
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

// At most this many sends outstanding, as a sender that awaits its frames would keep.
constexpr std::size_t kWindow = 8;

QCoro::Task<double> secureThroughput(std::shared_ptr<SecureChannel> sender, std::shared_ptr<SecureChannel> receiver,
                                     QByteArray packet, int count) {
    QElapsedTimer clock;
    clock.start();
    qint64 received = 0;
    auto receiveAll = [&]() -> QCoro::Task<void> {
        for (int i = 0; i < count; ++i) {
            const RemotePacket next = co_await receiver->receive(QDeadlineTimer(30s));
            received += next.payload.size();
        }
    };
    auto receiving = receiveAll();
    std::deque<SendCompletion> outstanding;
    for (int i = 0; i < count; ++i) {
        if (outstanding.size() >= kWindow) {
            co_await outstanding.front().wait(QDeadlineTimer(30s));
            outstanding.pop_front();
        }
        outstanding.push_back(sender->send(PacketType::fileChunk, packet));
    }
    co_await std::move(receiving);
    const qint64 elapsed = clock.nsecsElapsed();
    if (received != qint64(packet.size()) * count) std::abort();
    co_return megabytesPerSecond(received, elapsed);
}

QCoro::Task<double> plainThroughput(std::shared_ptr<ByteChannel> sender, std::shared_ptr<ByteChannel> receiver,
                                    QByteArray packet, int count) {
    QElapsedTimer clock;
    clock.start();
    auto receiveAll = [&]() -> QCoro::Task<void> {
        for (int i = 0; i < count; ++i) {
            const QByteArray header = co_await receiver->readExactly(4, QDeadlineTimer(30s));
            const QByteArray body = co_await receiver->readExactly(packet.size(), QDeadlineTimer(30s));
            if (header.size() != 4 || body.size() != packet.size()) std::abort();
        }
    };
    auto receiving = receiveAll();
    const QByteArray header(4, '\0');
    // The same two writes and one flush per packet as the secure channel, minus the cipher.
    for (int i = 0; i < count; ++i) {
        sender->add(header);
        sender->add(packet);
        co_await sender->flush(QDeadlineTimer(30s));
    }
    co_await std::move(receiving);
    co_return megabytesPerSecond(qint64(packet.size()) * count, clock.nsecsElapsed());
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
    const test::LanePair securedLanes = relay.openLanes(session, RelayLane::media);
    const test::LanePair plainLanes = relay.openLanes(session, RelayLane::control);

    SessionKeyCache viewerKeys, hostKeys;
    auto viewer = runTask(SecureChannel::create(securedLanes.viewer, QStringLiteral("contraseña"), session.sessionId, viewerKeys));
    viewer->send(PacketType::hello, kHelloPayload.toByteArray());
    auto host = runTask(SecureChannel::acceptFirstPacket(securedLanes.host, {QStringLiteral("contraseña")},
                                                         session.sessionId, QDeadlineTimer(10s), hostKeys))
                    .channel;

    std::printf("%-10s %14s %14s %14s %12s %12s\n", "packet", "secure MB/s", "plain MB/s", "AES-GCM MB/s",
                "secure/plain", "secure/AES");
    for (const qsizetype size : {qsizetype(16 * 1024), qsizetype(64 * 1024), qsizetype(1024 * 1024)}) {
        QByteArray packet(size, Qt::Uninitialized);
        RAND_bytes(reinterpret_cast<unsigned char *>(packet.data()), int(size));
        const int count = int(std::max<qint64>(1, megabytes * 1'000'000 / size));
        std::vector<double> secure, plain, aes;
        for (int r = 0; r < repetitions; ++r) {
            secure.push_back(runTask(secureThroughput(viewer, host, packet, count), 300s));
            plain.push_back(runTask(plainThroughput(plainLanes.viewer, plainLanes.host, packet, count), 300s));
            aes.push_back(opensslSealOpen(packet, count));
        }
        const double s = median(secure), p = median(plain), a = median(aes);
        std::printf("%-10s %14.0f %14.0f %14.0f %12.2f %12.2f\n",
                    QStringLiteral("%1 KiB").arg(size / 1024).toLatin1().constData(), s, p, a, s / p, s / a);
    }
    runTask(viewer->close());
    runTask(host->close());
    return 0;
}
