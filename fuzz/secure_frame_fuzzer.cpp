// The secure channel's frame decoder fed an arbitrary byte stream, as a hostile relay or peer
// could send it. The first byte picks a mode:
//   even: the rest is a stream of frames, read as the channel reads a lane (length field, body,
//         authentication under a fixed key) until the first refusal;
//   odd:  the rest is a packet (type byte, payload) that must seal and open back unchanged, and
//         must not open under another session ID.
#include "network/secure_frame.h"

#include <cstdint>
#include <cstdlib>

using namespace ostrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

AesGcm &cipher() {
    static AesGcm instance([] {
        AesKey key;
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
        return key;
    }());
    return instance;
}

const QByteArrayView kSession("fuzz-session");

void readStream(QByteArrayView stream) {
    while (stream.size() >= kFrameHeaderSize) {
        quint32 length = 0;
        try {
            length = frameBodyLength(stream.first(kFrameHeaderSize));
        } catch (const SecureFrameError &) {
            return; // the lane ends here
        }
        require(length >= kMinimumFrameBodyLength && length <= kMaximumFrameBodyLength);
        stream = stream.sliced(kFrameHeaderSize);
        if (stream.size() < qsizetype(length)) return; // waits for more bytes
        const auto packet = openFrameBody(cipher(), kSession, stream.first(length).toByteArray());
        if (!packet) return; // authentication failure ends the lane
        require(packet->payload.size() == qsizetype(length) - kGcmOverhead - 1);
        stream = stream.sliced(length);
    }
}

void roundTrip(QByteArrayView packet) {
    if (packet.isEmpty()) return;
    const quint8 type = quint8(packet[0]);
    const QByteArrayView payload = packet.sliced(1);
    const SealedFrame frame = sealFrame(cipher(), kSession, type, payload);
    require(frameBodyLength(frame.header) == quint32(frame.body.size()));
    const auto opened = openFrameBody(cipher(), kSession, frame.body);
    require(opened && opened->type == type && opened->payload == payload);
    require(!openFrameBody(cipher(), "fuzz-sessioN", frame.body));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    if (data[0] % 2 == 0)
        readStream(rest);
    else
        roundTrip(rest);
    return 0;
}
