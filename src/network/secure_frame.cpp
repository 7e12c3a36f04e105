#include "network/secure_frame.h"

#include <QtEndian>

#include <span>

namespace ostrel {

quint32 frameBodyLength(QByteArrayView header) {
    if (header.size() != kFrameHeaderSize)
        throw ArgumentError(QStringLiteral("A frame header has %1 bytes, not %2").arg(header.size()).arg(kFrameHeaderSize));
    const quint32 length = qFromBigEndian<quint32>(header.data());
    if (length < kMinimumFrameBodyLength || length > kMaximumFrameBodyLength)
        throw SecureFrameError(QStringLiteral("Invalid encrypted packet length: %1").arg(length));
    return length;
}

SealedFrame sealFrame(AesGcm &cipher, QByteArrayView sessionIdUtf8, quint8 type, QByteArrayView payload) {
    if (payload.size() > kMaximumPacketPayload)
        throw ArgumentError(QStringLiteral("Packet payload too large: %1 bytes").arg(payload.size()));
    const char typeByte = char(type);
    SealedFrame frame;
    frame.body = cipher.seal(sessionIdUtf8, {QByteArrayView(&typeByte, 1), payload});
    frame.header.resize(kFrameHeaderSize);
    qToBigEndian<quint32>(quint32(frame.body.size()), frame.header.data());
    return frame;
}

std::optional<RemotePacket> openFrameBody(AesGcm &cipher, QByteArrayView sessionIdUtf8, QByteArrayView body) {
    if (body.size() < qsizetype(kMinimumFrameBodyLength))
        throw ArgumentError(QStringLiteral("A frame body has %1 bytes, fewer than %2").arg(body.size()).arg(kMinimumFrameBodyLength));
    char typeByte = 0;
    RemotePacket packet;
    // Decrypted straight into the payload: an 8 MiB frame is not copied a second time.
    packet.payload.resize(body.size() - kGcmOverhead - 1);
    const bool authentic = cipher.open(sessionIdUtf8, body,
                                       {std::span<char>(&typeByte, 1),
                                        std::span<char>(packet.payload.data(), size_t(packet.payload.size()))});
    if (!authentic) return std::nullopt;
    packet.type = quint8(typeByte);
    return packet;
}

} // namespace ostrel
