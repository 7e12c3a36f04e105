#pragma once
// The frame of the secure channel on a relay lane, as pure functions over bytes:
//   length L (4 bytes, big-endian, 28 < L <= 8 MiB) ‖ nonce (12) ‖ ciphertext ‖ GCM tag (16)
// where the clear text is the packet type byte followed by the payload, and the additional
// authenticated data is the session ID (so a frame of another session never opens).

#include "network/aes_gcm.h"
#include "network/remote_packet.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <span>

namespace ostrel {

inline constexpr qsizetype kFrameHeaderSize = 4;
// A body must hold more than nonce and tag: at least the type byte.
inline constexpr quint32 kMinimumFrameBodyLength = quint32(kGcmOverhead) + 1;
inline constexpr quint32 kMaximumFrameBodyLength = 0x800000;
// 8,388,579 bytes: the largest payload whose frame the receiver accepts.
inline constexpr qsizetype kMaximumPacketPayload = qsizetype(kMaximumFrameBodyLength) - kGcmOverhead - 1;

// A frame that no peer of ours could have sent: bad length or failed authentication. Final for
// the lane, since the byte stream can no longer be trusted.
class SecureFrameError : public OstrelError {
public:
    using OstrelError::OstrelError;
};

// The body length announced by a 4-byte header. Throws SecureFrameError
// "Invalid encrypted packet length: {L}" when it is out of range, and ArgumentError when the
// header is not 4 bytes.
quint32 frameBodyLength(QByteArrayView header);

struct SealedFrame {
    QByteArray header; // the 4-byte length
    QByteArray body;   // nonce ‖ ciphertext ‖ tag
};

// Encrypts one packet under a fresh nonce. A payload above kMaximumPacketPayload is an
// ArgumentError: the peer would refuse the frame and drop the lane.
SealedFrame sealFrame(AesGcm &cipher, QByteArrayView sessionIdUtf8, quint8 type, QByteArrayView payload);

// Bytes on the lane of the frame of a payload of `payloadSize` bytes: length, nonce, type byte,
// payload, tag.
constexpr qsizetype sealedFrameSize(qsizetype payloadSize) noexcept {
    return kFrameHeaderSize + kGcmOverhead + 1 + payloadSize;
}

// Encrypts one packet under `nonce` into `out`, which must be exactly sealedFrameSize(payload)
// bytes: the length header, then the body. No allocation; the caller guarantees that the nonce
// never repeats under this key. Payload limit as for sealFrame.
void sealFrameInto(AesGcm &cipher, QByteArrayView sessionIdUtf8, std::span<const unsigned char, kGcmNonceSize> nonce,
                   quint8 type, QByteArrayView payload, std::span<char> out);

// Opens a body whose length frameBodyLength accepted; the payload is decrypted where the body
// lies (pass the body by move to avoid a copy). std::nullopt when the tag does not verify (wrong
// key, other session, altered bytes). A body shorter than kMinimumFrameBodyLength is an
// ArgumentError.
std::optional<RemotePacket> openFrameBody(AesGcm &cipher, QByteArrayView sessionIdUtf8, QByteArray body);

} // namespace ostrel
