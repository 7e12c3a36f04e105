// A relay lane's byte stream as a hostile peer could send it, cut into arbitrary chunks and read
// the way the host reads a lane: ByteChannel's exact reads under acceptFirstPacket, then the
// secure channel's receives. The first byte picks a mode:
//   bit 0 set: a genuine hello, sealed under the session's password, goes first; whatever the
//              cuts, it must be accepted as the hello;
//   bit 0 clear: every byte is the fuzzer's; nothing may be accepted (no tag can be forged).
// The rest is [chunk length: 1][bytes] … ; the stream ends after the last chunk.
#include "fuzz_event_loop.h"

#include "network/byte_channel.h"
#include "network/channel_labels.h"
#include "network/secure_channel.h"
#include "network/secure_frame.h"
#include "network/session_packets.h"

#include <cstdint>
#include <cstdlib>

using namespace ostrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const QString kPassword = QStringLiteral("fuzz-password");
const QString kSession = QStringLiteral("fuzz-session");

struct Outcome {
    bool done = false;
    bool accepted = false;
    bool hello = false;
    int packets = 0;
};

QCoro::Task<void> readLane(std::shared_ptr<ByteChannel> lane, SessionKeyCache &keys, Outcome &outcome) {
    try {
        AcceptedSecureChannel accepted = co_await SecureChannel::acceptFirstPacket(
            lane, {QStringLiteral("another"), kPassword}, kSession, QDeadlineTimer(QDeadlineTimer::Forever), keys);
        outcome.accepted = true;
        outcome.hello = isHello(accepted.firstPacket);
        for (;;) {
            co_await accepted.channel->receive();
            ++outcome.packets;
        }
    } catch (const std::exception &) {
        // The stream ended, or a frame was refused: final for the lane either way.
    }
    outcome.done = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::ensureApplication();
    static SessionKeyCache keys;
    static const AesKey key = deriveSessionKey(kPassword, kChannelSaltLabel, kSession);
    static AesGcm cipher(key);

    const bool genuineFirst = data[0] & 1;
    QByteArray stream;
    if (genuineFirst) {
        // Sealed afresh each time: the host remembers every hello it accepted.
        const SealedFrame hello = sealFrame(cipher, kSession.toUtf8(), PacketType::hello, kHelloPayload);
        stream = hello.header + hello.body;
    }
    QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    std::vector<qsizetype> cuts;
    QByteArray fuzzed;
    while (!rest.isEmpty()) {
        const qsizetype length = std::min<qsizetype>(quint8(rest[0]), rest.size() - 1);
        fuzzed += rest.sliced(1, length);
        cuts.push_back(length);
        rest = rest.sliced(1 + length);
    }
    stream += fuzzed;

    auto lane = ByteChannel::unconnected();
    Outcome outcome;
    readLane(lane, keys, outcome);
    // The genuine hello, if any, is cut where the fuzzer's chunk lengths say, then its bytes.
    qsizetype offset = 0;
    for (std::size_t i = 0; offset < stream.size(); ++i) {
        const qsizetype length = i < cuts.size() ? std::max<qsizetype>(cuts[i], 1) : stream.size() - offset;
        lane->deliver(stream.mid(offset, length));
        offset += length;
        QCoreApplication::processEvents();
    }
    lane->deliverEnd();
    fuzz::spinUntil([&] { return outcome.done; });
    require(outcome.accepted == genuineFirst);
    require(!genuineFirst || outcome.hello);
    require(outcome.packets == 0);
    require(lane->bufferedBytes() >= 0);
    return 0;
}
