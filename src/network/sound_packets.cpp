#include "network/sound_packets.h"

#include <QtEndian>

#include <limits>

namespace ostrel {

namespace {

// Samples per channel at 48 kHz of one frame of each TOC configuration.
int frameSamples(quint8 toc) noexcept {
    const int config = toc >> 3;
    if (config < 12) {
        static constexpr int silk[] = {480, 960, 1920, 2880};
        return silk[config & 3];
    }
    if (config < 16) return (config & 1) ? 960 : 480;
    static constexpr int celt[] = {120, 240, 480, 960};
    return celt[config & 3];
}

// A frame length of code 2 or 3: one byte below 252, else two (RFC 6716, 3.2.1). Advances `at`;
// -1 when the bytes run out.
int readFrameLength(QByteArrayView bytes, qsizetype &at) noexcept {
    if (at >= bytes.size()) return -1;
    const int first = quint8(bytes[at++]);
    if (first < 252) return first;
    if (at >= bytes.size()) return -1;
    return first + 4 * quint8(bytes[at++]);
}

constexpr int kMaximumFrameBytes = 1275;
constexpr int kMaximumPacketSamples = 5760; // 120 ms

} // namespace

int opusPacketSamples(QByteArrayView opus) noexcept {
    if (opus.isEmpty() || opus.size() > kMaximumOpusPacketSize) return 0;
    const quint8 toc = quint8(opus[0]);
    const int perFrame = frameSamples(toc);
    const qsizetype rest = opus.size() - 1;
    switch (toc & 3) {
    case 0:
        return perFrame;
    case 1:
        // Two frames of equal size.
        return rest % 2 == 0 ? 2 * perFrame : 0;
    case 2: {
        qsizetype at = 1;
        const int first = readFrameLength(opus, at);
        if (first < 0 || first > opus.size() - at || opus.size() - at - first > kMaximumFrameBytes) return 0;
        return 2 * perFrame;
    }
    default: {
        if (opus.size() < 2) return 0;
        const quint8 count = quint8(opus[1]);
        const int frames = count & 0x3F;
        const bool variable = count & 0x80;
        const bool padded = count & 0x40;
        if (frames == 0 || frames * perFrame > kMaximumPacketSamples) return 0;
        qsizetype at = 2;
        qsizetype padding = 0;
        if (padded) {
            for (;;) {
                if (at >= opus.size()) return 0;
                const int step = quint8(opus[at++]);
                padding += step == 255 ? 254 : step;
                if (step != 255) break;
            }
        }
        qsizetype data = opus.size() - at - padding;
        if (data < 0) return 0;
        if (variable) {
            for (int i = 0; i < frames - 1; ++i) {
                const qsizetype before = at;
                const int length = readFrameLength(opus, at);
                data -= at - before;
                if (length < 0 || data < 0 || length > data) return 0;
                data -= length;
            }
            if (data < 0 || data > kMaximumFrameBytes) return 0;
        } else if (data % frames != 0 || data / frames > kMaximumFrameBytes) {
            return 0;
        }
        return frames * perFrame;
    }
    }
}

QByteArray encodeSoundPacket(quint64 captureTimeMicros, QByteArrayView opus) {
    QByteArray out(kSoundHeaderSize, Qt::Uninitialized);
    qToBigEndian<quint64>(captureTimeMicros, out.data());
    out.append(opus);
    return out;
}

RemotePacket soundPacket(quint64 captureTimeMicros, QByteArrayView opus) {
    return {kSoundPacketType, encodeSoundPacket(captureTimeMicros, opus)};
}

std::optional<SoundPacketView> decodeSoundPacket(QByteArrayView payload) {
    if (payload.size() <= kSoundHeaderSize || payload.size() > kMaximumSoundPayload) return std::nullopt;
    const quint64 time = qFromBigEndian<quint64>(payload.data());
    if (time > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
    const QByteArrayView opus = payload.sliced(kSoundHeaderSize);
    if (opusPacketSamples(opus) != kSoundFrameSamples) return std::nullopt;
    return SoundPacketView{time, opus};
}

RemotePacket soundSwitchPacket(bool send) { return {kSoundSwitchType, QByteArray(1, send ? '\x01' : '\x00')}; }

std::optional<bool> decodeSoundSwitch(QByteArrayView payload) {
    if (payload.size() != 1 || quint8(payload[0]) > 1) return std::nullopt;
    return payload[0] == '\x01';
}

} // namespace ostrel
