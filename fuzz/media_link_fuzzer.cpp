// The direct media link's datagram handling as a whole: the source filter, the server's offers,
// the candidate switch, probes, replays and frames, fed datagrams from the server, from two
// addresses the fuzzer may name as candidates, and from a stranger. The input is a sequence of
// records [source: 1][kind: 1][length: 2, big-endian][bytes]:
//   source % 4: 0 the server, 1 address A, 2 address B, 3 a stranger;
//   kind % 8:   0 the bytes as they are; 1 a "CANDIDATE" naming A (first byte even) or B;
//               2 "RELAY_READY"; 3 a genuine probe (value 250 or 251) sealed under the session's
//               key; 4 a genuine frame of the bytes after the first four, every fragment and the
//               parity part, under the frame number in the first four bytes; 5 the last genuine
//               frame again under the frame number in the first four bytes (a replay); 6 a genuine
//               sound datagram (kind 4) sealing a type 16 packet of the bytes; 7 the last genuine
//               sound datagram again (a replay).
// Whatever comes, the link may only send to the server or to an address the server named that
// then sent something authentic; only authentic datagrams may count as signs of life; and no
// frame or sound packet may be delivered twice.
#include "fuzz_event_loop.h"

#include "network/channel_labels.h"
#include "network/direct_media_link.h"
#include "network/media_fragments.h"
#include "network/media_signalling.h"
#include "network/session_packets.h"
#include "network/sound_packets.h"

#include <QtEndian>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>

using namespace ostrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const QString kSession = QStringLiteral("fuzz-media-session");

AesKey fuzzKey() {
    AesKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 13 + 5);
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::ensureApplication();
    static AesGcm cipher(fuzzKey());
    const QByteArray aad = kSession.toUtf8();
    const PeerCandidate server{QHostAddress(QStringLiteral("127.0.0.1")), 40001};
    const std::array<PeerCandidate, 4> sources = {
        server, PeerCandidate{QHostAddress(QStringLiteral("127.0.0.2")), 40002},
        PeerCandidate{QHostAddress(QStringLiteral("127.0.0.3")), 40003},
        PeerCandidate{QHostAddress(QStringLiteral("10.255.0.9")), 40004}};

    auto link = DirectMediaLink::createUnregistered(fuzzKey(), DirectPeerRole::controller, server.address, server.port,
                                                    kSession);
    if (!link) return 0;
    int delivered = 0;
    link->setPacketHandler([&](const RemotePacket &) { ++delivered; });
    QByteArray lastFrame;
    const auto sendFrame = [&](const PeerCandidate &from, quint32 number, const QByteArray &frame) {
        std::array<char, kMaxFragmentDatagram> buffer;
        for (int i = 0; i < fragmentPartCount(frame.size()); ++i)
            link->injectDatagram(from.address, from.port,
                                 QByteArrayView(buffer.data(), writeDataFragment(buffer, number, frame, i)));
        link->injectDatagram(from.address, from.port,
                             QByteArrayView(buffer.data(), writeParityFragment(buffer, number, frame)));
    };

    std::set<int> named;         // addresses the server named
    std::set<int> authenticFrom; // sources that sent something genuine
    bool relayOffered = false;
    int genuineFrames = 0;
    QByteArray lastSound;

    QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    while (input.size() >= 4) {
        const int source = quint8(input[0]) % 4;
        const int kind = quint8(input[1]) % 8;
        const qsizetype length = std::min<qsizetype>(qFromBigEndian<quint16>(input.data() + 2), input.size() - 4);
        const QByteArrayView bytes = input.sliced(4, length);
        input = input.sliced(4 + length);
        const PeerCandidate &from = sources[size_t(source)];

        switch (kind) {
        case 0:
            link->injectDatagram(from.address, from.port, bytes);
            break;
        case 1: {
            const int target = (!bytes.isEmpty() && (quint8(bytes[0]) & 1)) ? 2 : 1;
            if (source == 0) named.insert(target);
            const QByteArray offer = "CANDIDATE|x|" + sources[size_t(target)].address.toString().toUtf8() + "|" +
                                     QByteArray::number(sources[size_t(target)].port);
            link->injectDatagram(from.address, from.port, offer);
            break;
        }
        case 2:
            if (source == 0) relayOffered = true;
            link->injectDatagram(from.address, from.port, "RELAY_READY|x");
            break;
        case 3: {
            const quint8 value = (!bytes.isEmpty() && (quint8(bytes[0]) & 1)) ? kProbeAnswer : kProbeRequest;
            authenticFrom.insert(source);
            link->injectDatagram(from.address, from.port, sealProbe(cipher, aad, value));
            break;
        }
        case 4: {
            if (bytes.size() < 4) break;
            const quint32 number = qFromBigEndian<quint32>(bytes.data());
            const char type = char(PacketType::videoFrame);
            const QByteArray frame = cipher.seal(aad, {QByteArrayView(&type, 1), bytes.sliced(4)});
            if (fragmentPartCount(frame.size()) == 0) break;
            ++genuineFrames;
            authenticFrom.insert(source);
            lastFrame = frame;
            sendFrame(from, number, frame);
            break;
        }
        case 5:
            // Each genuine frame counts once: a copy under another number must not be delivered.
            if (bytes.size() >= 4 && !lastFrame.isEmpty())
                sendFrame(from, qFromBigEndian<quint32>(bytes.data()), lastFrame);
            break;
        case 6: {
            const char type = char(kSoundPacketType);
            lastSound = QByteArray("\x01\x04", 2) + cipher.seal(aad, {QByteArrayView(&type, 1), bytes});
            // Counted as a frame that may be delivered once, whether or not its payload is one
            // the receiver would play.
            ++genuineFrames;
            authenticFrom.insert(source);
            link->injectDatagram(from.address, from.port, lastSound);
            break;
        }
        case 7:
            if (!lastSound.isEmpty()) link->injectDatagram(from.address, from.port, lastSound);
            break;
        }

        if (const auto candidate = link->peerCandidate()) {
            if (*candidate == server) {
                require(link->isRelayed());
                require(relayOffered || authenticFrom.contains(0));
            } else {
                int which = -1;
                for (int i = 1; i < 4; ++i)
                    if (sources[size_t(i)] == *candidate) which = i;
                require(which == 1 || which == 2);
                require(named.contains(which) && authenticFrom.contains(which));
            }
        }
        require(!link->isReady() || link->peerCandidate().has_value());
        require(!link->lastDatagramTime() || !authenticFrom.empty());
        require(delivered <= genuineFrames);
    }
    QCoreApplication::processEvents();
    link->close();
    return 0;
}
