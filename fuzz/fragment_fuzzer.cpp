// The direct media link's datagram handling fed arbitrary bytes, as a hostile peer, relay or
// forged sender could send them. The first byte picks a mode:
//   even: the rest is a sequence of datagrams, each as [time step in ms: 1][length: 2, big-endian]
//         [bytes], handed to the fragment reassembly (and to the server-offer and probe readers)
//         as the link hands them over, with completed frames opened under a fixed key and only
//         those that open marked as delivered;
//   1 (mod 4): the second byte picks a lost part, the rest is an encrypted frame that must come
//         back unchanged from its fragments with that one data part missing;
//   3 (mod 4): the rest is an encrypted frame cut under the block code; the second byte picks a
//         pattern of lost parts, at most as many per block as it has parity parts, and the frame
//         must come back unchanged from the parts left, taken in reverse order.
#include "network/aes_gcm.h"
#include "network/media_fragments.h"
#include "network/media_signalling.h"

#include <QtEndian>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace ostrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

AesGcm &cipher() {
    static AesGcm instance([] {
        AesKey key;
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 11 + 3);
        return key;
    }());
    return instance;
}

const QByteArrayView kSession("fuzz-session");

void receiveDatagrams(QByteArrayView stream) {
    FrameAssembler assembler;
    auto now = FrameAssembler::Clock::time_point{};
    while (stream.size() >= 3) {
        now += std::chrono::milliseconds(quint8(stream[0]));
        const qsizetype length = qFromBigEndian<quint16>(stream.data() + 1);
        stream = stream.sliced(3);
        const QByteArrayView datagram = stream.first(std::min(length, stream.size()));
        stream = stream.sliced(datagram.size());

        (void)parseServerOffer(datagram);
        (void)openProbe(cipher(), kSession, datagram);
        const quint32 deliveredBefore = assembler.lastDelivered();
        const FrameAssembler::Outcome outcome = assembler.addFragment(datagram, now);
        require(outcome.framesLost >= 0);
        require(assembler.framesInAssembly().size() <= std::size_t(kMaxFramesInAssembly));
        // Only the owner's markDelivered, after the frame opened, moves the delivered number.
        require(assembler.lastDelivered() == deliveredBefore);
        if (!outcome.completed) continue;
        const QByteArrayView frame = outcome.completed->bytes;
        const quint32 number = outcome.completed->number;
        require(number > deliveredBefore);
        require(frame.size() >= kMinEncryptedFrame && frame.size() <= kMaxEncryptedFrame);
        QByteArray payload(frame.size() - kGcmOverhead - 1, Qt::Uninitialized);
        char type = 0;
        const bool authentic =
            cipher().open(kSession, frame, {std::span<char>(&type, 1), std::span<char>(payload.data(), payload.size())});
        if (authentic) {
            require(assembler.markDelivered(number) >= 0);
            require(assembler.lastDelivered() == number);
        }
    }
    const FrameAssembler::Counters &counters = assembler.counters();
    require(counters.framesCompleted <= counters.fragmentsAccepted);
}

void cutAndRepair(quint8 lostChoice, QByteArrayView frame) {
    const int count = fragmentPartCount(frame.size());
    if (count == 0) return;
    const int lost = lostChoice % count;
    FrameAssembler assembler;
    const auto now = FrameAssembler::Clock::now();
    std::array<char, kMaxFragmentDatagram> buffer;
    // Parity first, so the repair happens on the last data part's arrival.
    const qsizetype paritySize = writeParityFragment(buffer, 1, frame);
    require(paritySize == kMaxFragmentDatagram);
    require(!assembler.addFragment(QByteArrayView(buffer.data(), paritySize), now).completed || count == 1);
    std::optional<QByteArray> result;
    for (int i = 0; i < count; ++i) {
        if (i == lost) continue;
        const qsizetype size = writeDataFragment(buffer, 1, frame, i);
        require(parseFragment(QByteArrayView(buffer.data(), size)).has_value());
        const FrameAssembler::Outcome outcome = assembler.addFragment(QByteArrayView(buffer.data(), size), now);
        if (outcome.completed) result = outcome.completed->bytes.toByteArray();
    }
    if (count == 1) return; // the parity part alone already made it
    require(result.has_value() && *result == frame);
}

void codeAndRepair(quint8 choice, QByteArrayView frame) {
    const int count = fragmentPartCount(frame.size());
    if (count == 0) return;
    const int parity = codedParityCount(count);
    require(codedParityAcceptable(count, parity));
    std::vector<char> parityBytes;
    computeCodedParity(frame, parity, parityBytes);
    const int blocks = codedBlockCount(count);
    std::vector<int> lostInBlock(std::size_t(blocks), 0);
    FrameAssembler assembler;
    const auto now = FrameAssembler::Clock::now();
    std::array<char, kMaxCodedFragmentDatagram> buffer;
    std::optional<QByteArray> result;
    for (int i = count + parity - 1; i >= 0; --i) {
        const std::size_t block = std::size_t((i < count ? i : i - count) % blocks);
        if (((i * 37 + choice) & 3) == 0 && lostInBlock[block] < parity / blocks) {
            ++lostInBlock[block];
            continue;
        }
        const qsizetype size = writeCodedFragment(buffer, 1, frame, i, parity, parityBytes);
        require(parseFragment(QByteArrayView(buffer.data(), size)).has_value());
        const FrameAssembler::Outcome outcome = assembler.addFragment(QByteArrayView(buffer.data(), size), now);
        if (outcome.completed) {
            require(!result.has_value());
            result = outcome.completed->bytes.toByteArray();
            // As the link does once the frame opens: later parts of it are then ignored.
            require(assembler.markDelivered(1) == 0);
        }
    }
    require(result.has_value() && *result == frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    if ((data[0] & 1) == 0)
        receiveDatagrams(input.sliced(1));
    else if ((data[0] & 3) == 1)
        cutAndRepair(data[1], input.sliced(2));
    else
        codeAndRepair(data[1], input.sliced(2));
    return 0;
}
