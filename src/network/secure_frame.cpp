/*
 * Turns one typed packet into an encrypted frame and back. On sending, sealFrame returns header
 * and body as separate arrays, while sealFrameInto writes the same layout into a buffer and under
 * a nonce that the caller supplies. On receiving, the 4 header bytes go through frameBodyLength,
 * which says how long the body is, and that body then goes to openFrameBody. Nothing is kept
 * between calls; the key lives in the cipher passed in.
 */
#include "network/secure_frame.h"

#include <QtEndian>


namespace ostrel {

quint32 frameBodyLength(QByteArrayView header) {
    if (header.size() != kFrameHeaderSize)
        throw ArgumentError(QStringLiteral("A frame header has %1 bytes, not %2").arg(header.size()).arg(kFrameHeaderSize));
    const quint32 length = qFromBigEndian<quint32>(header.data());
    // With 28 bytes of nonce and tag, a header of 00 00 00 1D (29) is the smallest accepted and 00
    // 00 00 1C (28) is refused.
    if (length < kMinimumFrameBodyLength || length > kMaximumFrameBodyLength)
        throw SecureFrameError(QStringLiteral("Invalid encrypted packet length: %1").arg(length));
    return length;
}

SealedFrame sealFrame(AesGcm &cipher, QByteArrayView sessionIdUtf8, quint8 type, QByteArrayView payload) {
    if (payload.size() > kMaximumPacketPayload)
        throw ArgumentError(QStringLiteral("Packet payload too large: %1 bytes").arg(payload.size()));
    const char typeByte = char(type);
    SealedFrame frame;
    // The type byte goes in as a piece of its own ahead of the payload, so it is encrypted too and
    // no joined clear copy is built here.
    frame.body = cipher.seal(sessionIdUtf8, {QByteArrayView(&typeByte, 1), payload});
    frame.header.resize(kFrameHeaderSize);
    qToBigEndian<quint32>(quint32(frame.body.size()), frame.header.data());
    return frame;
}

void sealFrameInto(AesGcm &cipher, QByteArrayView sessionIdUtf8, std::span<const unsigned char, kGcmNonceSize> nonce,
                   quint8 type, QByteArrayView payload, std::span<char> out) {
    if (payload.size() > kMaximumPacketPayload)
        throw ArgumentError(QStringLiteral("Packet payload too large: %1 bytes").arg(payload.size()));
    // A 10-byte payload needs exactly 4 + 28 + 1 + 10 = 43 bytes; the header written below then
    // says 39, since it does not count itself.
    if (qsizetype(out.size()) != sealedFrameSize(payload.size()))
        throw ArgumentError(QStringLiteral("A frame buffer has %1 bytes, not %2").arg(out.size()).arg(sealedFrameSize(payload.size())));
    qToBigEndian<quint32>(quint32(out.size() - kFrameHeaderSize), out.data());
    const char typeByte = char(type);
    cipher.sealInto(sessionIdUtf8, nonce, {QByteArrayView(&typeByte, 1), payload}, out.subspan(kFrameHeaderSize));
}

std::optional<RemotePacket> openFrameBody(AesGcm &cipher, QByteArrayView sessionIdUtf8, QByteArray body) {
    if (body.size() < qsizetype(kMinimumFrameBodyLength))
        throw ArgumentError(QStringLiteral("A frame body has %1 bytes, fewer than %2").arg(body.size()).arg(kMinimumFrameBodyLength));
    if (!cipher.openInPlace(sessionIdUtf8, body)) return std::nullopt;
    RemotePacket packet;
    // The minimum length checked above leaves at least one clear byte after nonce and tag, so the
    // type can be read even when the payload is empty.
    packet.type = quint8(body.at(0));
    body.remove(0, 1);
    packet.payload = std::move(body);
    return packet;
}

} // namespace ostrel
