#pragma once
// The host's sound as session packets, once both sides agreed on it (SessionCapability::audio).
//
// Type 16, sound, host to viewer, media lane (or its own datagram on the direct media path):
//   capture time   u64, big-endian: microseconds since the Unix epoch (the clock of the video
//                  frame header) of the packet's first sample
//   Opus packet    the rest: exactly one packet of 20 ms at 48 kHz, two channels
// Type 17, sound switch, viewer to host, control lane, one byte: 0 stop sending sound, 1 send it.
// Sound is on from the agreement until the viewer switches it off.
//
// Within one run of continuous capture the capture times of successive packets differ by exactly
// 20,000 µs, so a receiver finds a lost packet from the times alone; a larger step starts a new
// run (the desktop was silent, or the host was switched off).
//
// Pure code over bytes. Decoders take untrusted bytes and return std::nullopt for anything the
// receiver must ignore; they never throw.

#include "network/remote_packet.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace ostrel {

inline constexpr quint8 kSoundPacketType = 16;
inline constexpr quint8 kSoundSwitchType = 17;

inline constexpr qsizetype kSoundHeaderSize = 8;
// The largest Opus packet of one 20 ms frame (RFC 6716, 3.2.1).
inline constexpr qsizetype kMaximumOpusPacketSize = 1275;
inline constexpr qsizetype kMaximumSoundPayload = kSoundHeaderSize + kMaximumOpusPacketSize;

inline constexpr int kSoundSampleRate = 48000;
inline constexpr int kSoundChannels = 2;
inline constexpr int kSoundFrameSamples = 960; // per channel: 20 ms at 48 kHz
inline constexpr qint64 kSoundFrameMicros = 20'000;

struct SoundPacketView {
    quint64 captureTimeMicros = 0;
    QByteArrayView opus; // points into the payload
};

// The payload of a type 16 packet.
QByteArray encodeSoundPacket(quint64 captureTimeMicros, QByteArrayView opus);
RemotePacket soundPacket(quint64 captureTimeMicros, QByteArrayView opus);

// std::nullopt unless the header is followed by 1 to 1275 bytes whose Opus table of contents
// says 20 ms of audio in all (one 20 ms frame, or frames that add up to 20 ms) with the frame
// count and lengths the packet's size allows. A capture time above the largest signed 64-bit
// value is refused too (no clock of ours produces it).
std::optional<SoundPacketView> decodeSoundPacket(QByteArrayView payload);

// Audio in an Opus packet, in 48 kHz samples per channel (2.5 ms = 120 samples per frame unit),
// read from its table of contents; 0 for a packet that is not well formed (RFC 6716, 3.1–3.2:
// code 3 needs its count byte and, for constant-size frames, a length the count divides).
int opusPacketSamples(QByteArrayView opus) noexcept;

// Type 17: `send` true for 1, false for 0.
RemotePacket soundSwitchPacket(bool send);
// true for [1], false for [0], std::nullopt for anything else.
std::optional<bool> decodeSoundSwitch(QByteArrayView payload);

} // namespace ostrel
