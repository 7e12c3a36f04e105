/*
 * Converts between typed session values and the big-endian bytes of a packet payload, and sorts
 * packet types by send priority and lane. A sender encodes a value and pairs the bytes with a
 * type; the receiver picks the decoder by that type, since a payload does not name its own kind.
 * Decoders check the size before they read a field, then either refuse a value that is out of
 * range or clamp it, depending on the packet. The functions share no state and can be called in
 * any order.
 */
#include "network/session_packets.h"

#include "base/errors.h"
#include "network/sound_packets.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

template <typename T>
T readBig(QByteArrayView bytes, qsizetype offset) {
    // There is no bounds check here: the caller must have made sure that sizeof(T) bytes lie at
    // the offset. The offset need not be aligned.
    return qFromBigEndian<T>(bytes.data() + offset);
}

template <typename T>
void appendBig(QByteArray &out, T value) {
    char buffer[sizeof(T)];
    qToBigEndian<T>(value, buffer);
    out.append(buffer, qsizetype(sizeof(T)));
}

quint16 scaleToWire(double offset, double extent) {
    // An offset of 960 in an extent of 1920 gives 32767.5, which rounds to 32768. The extent must
    // be positive, and the clamp keeps the conversion to quint16 in range.
    const double scaled = std::round(offset / extent * 65535.0);
    return quint16(std::clamp(scaled, 0.0, 65535.0));
}

} // namespace

PacketPriority packetPriority(quint8 type) noexcept {
    switch (type) {
    case PacketType::videoFrame:
    case PacketType::fileChunk:
        return PacketPriority::background;
    case PacketType::hello:
    case PacketType::helloReply:
    case PacketType::frameAcknowledgement:
    case PacketType::pointerPosition:
    case PacketType::mouseButton:
    case PacketType::textInput:
    case PacketType::wheel:
    case PacketType::key:
    case PacketType::selectDisplay:
    case PacketType::releaseAllInput:
    case PacketType::keepAlive:
    case PacketType::keepAliveReply:
    case PacketType::endOfSession:
    case PacketType::fileAccept:
    case PacketType::fileComplete:
    case PacketType::fileCancel:
    case PacketType::directoryRequest:
    case PacketType::createFolderRequest:
    case PacketType::downloadRequest:
    // Sound and its switch: a few hundred bytes every 20 ms, worthless when late; they pass
    // queued video frames and file data.
    case kSoundPacketType:
    case kSoundSwitchType:
        return PacketPriority::interactive;
    default:
        // Known types land here too, such as clipboardText, fileOffer and the handshake types
        // displayCount and capabilities. So does keyframeRequest: it travels on the control lane,
        // yet queues behind interactive packets.
        return PacketPriority::standard;
    }
}

PacketLane packetLane(quint8 type) noexcept {
    switch (type) {
    case PacketType::hello:
    case PacketType::helloReply:
        return PacketLane::everyLane;
    case PacketType::pointerPosition:
    case PacketType::mouseButton:
    case PacketType::textInput:
    case PacketType::wheel:
    case PacketType::key:
    case PacketType::selectDisplay:
    case PacketType::releaseAllInput:
    case PacketType::keepAlive:
    case PacketType::keepAliveReply:
    case PacketType::endOfSession:
    case PacketType::keyframeRequest:
    case PacketType::leaveDirectMedia:
    case kSoundSwitchType:
        return PacketLane::control;
    default:
        // Everything not named above stays on the media lane, including frame acknowledgements,
        // clipboard text, file transfer and unknown types.
        return PacketLane::media;
    }
}

RemotePacket helloPacket() { return {PacketType::hello, kHelloPayload.toByteArray()}; }

bool isHello(const RemotePacket &packet) {
    return packet.type == PacketType::hello && QByteArrayView(packet.payload) == kHelloPayload;
}

RemotePacket helloReplyPacket() { return {PacketType::helloReply, QByteArrayLiteral("OK")}; }

bool isHelloReply(const RemotePacket &packet) { return packet.type == PacketType::helloReply; }

QByteArray encodeVideoFrame(const VideoFrameHeader &header, QByteArrayView accessUnit) {
    QByteArray out;
    out.reserve(kVideoHeaderSize + accessUnit.size());
    appendBig<qint64>(out, header.captureTimeMicros);
    appendBig<quint32>(out, header.width);
    appendBig<quint32>(out, header.height);
    out.append(accessUnit);
    return out;
}

std::optional<VideoFrameHeader> decodeVideoFrameHeader(QByteArrayView payload) {
    // A payload of exactly 16 bytes is refused as well, because a header without an access unit
    // leaves nothing to decode. Past this check the three reads below, at offsets 0, 8 and 12,
    // stay inside the payload.
    if (payload.size() <= kVideoHeaderSize) return std::nullopt;
    return VideoFrameHeader{readBig<qint64>(payload, 0), readBig<quint32>(payload, 8), readBig<quint32>(payload, 12)};
}

std::optional<VideoFramePayload> decodeVideoFrame(QByteArrayView payload) {
    const std::optional<VideoFrameHeader> header = decodeVideoFrameHeader(payload);
    if (!header) return std::nullopt;
    // The access unit is copied out, so the result stays valid after the payload's storage is
    // gone.
    return VideoFramePayload{*header, payload.sliced(kVideoHeaderSize).toByteArray()};
}

RemotePacket displayCountPacket(int count) {
    // The limit is what one byte can hold, not what a viewer uses: a count of 40 is sent as it is
    // and decodes to 16.
    if (count < 1 || count > 255)
        throw ArgumentError(QStringLiteral("Display count out of range: %1").arg(count));
    return {PacketType::displayCount, QByteArray(1, char(quint8(count)))};
}

std::optional<int> decodeDisplayCount(QByteArrayView payload) {
    if (payload.size() != 1) return std::nullopt;
    // A count of 0 decodes to 1, so the viewer has at least one display to select.
    return std::clamp<int>(quint8(payload[0]), 1, kMaximumViewerDisplays);
}

RemotePacket capabilitiesPacket(const RemoteCapabilities &capabilities) {
    QByteArray payload;
    if (capabilities.receivesFiles) payload.append(char(kCapabilityReceivesFiles));
    return {PacketType::capabilities, payload};
}

RemoteCapabilities decodeCapabilities(QByteArrayView payload) {
    RemoteCapabilities capabilities;
    // The byte may stand anywhere in the payload, so other values before or after it do no harm.
    capabilities.receivesFiles = payload.contains(char(kCapabilityReceivesFiles));
    return capabilities;
}

std::optional<PointerPosition> pointerPositionIn(QPointF pointer, QRectF picture) {
    // Written as a negated comparison so that a NaN size is refused together with zero and
    // negative ones; the divisions below rely on a positive size.
    if (!(picture.width() > 0) || !(picture.height() > 0)) return std::nullopt;
    const double dx = pointer.x() - picture.left();
    const double dy = pointer.y() - picture.top();
    // Half-open on purpose: the right and bottom edges belong to whatever lies beyond the picture.
    if (!(dx >= 0 && dx < picture.width() && dy >= 0 && dy < picture.height())) return std::nullopt;
    // In a picture 1920 wide, an offset of 1919 becomes 65501, so whole-pixel positions there stop
    // short of 65535.
    return PointerPosition{scaleToWire(dx, picture.width()), scaleToWire(dy, picture.height())};
}

QPointF pointerFraction(PointerPosition position) {
    // Dividing by 65535 rather than 65536 makes both ends reachable: 0 gives 0.0 and 65535 gives
    // exactly 1.0. Code that turns the fraction into a pixel index must allow for 1.0.
    return {position.x / 65535.0, position.y / 65535.0};
}

QByteArray encodePointerPosition(PointerPosition position) {
    QByteArray out;
    appendBig<quint16>(out, position.x);
    appendBig<quint16>(out, position.y);
    return out;
}

std::optional<PointerPosition> decodePointerPosition(QByteArrayView payload) {
    if (payload.size() != 4) return std::nullopt;
    return PointerPosition{readBig<quint16>(payload, 0), readBig<quint16>(payload, 2)};
}

QByteArray encodeMouseButton(const MouseButtonEvent &event) {
    QByteArray out(1, char(event.button));
    // An event without a state stays one byte long, and that length is how the decoder recognises
    // a full click.
    if (event.pressed) out.append(char(*event.pressed ? 1 : 0));
    return out;
}

std::optional<MouseButtonEvent> decodeMouseButton(QByteArrayView payload) {
    if (payload.isEmpty()) return std::nullopt;
    MouseButtonEvent event;
    event.button = quint8(payload[0]);
    // Bytes after the second are ignored, so a longer payload still decodes.
    if (payload.size() >= 2) event.pressed = quint8(payload[1]) == 1;
    return event;
}

QByteArray encodeTextInput(const QString &text) { return text.toUtf8(); }

QString decodeTextInput(QByteArrayView payload) { return QString::fromUtf8(payload); }

std::optional<QByteArray> encodeClipboardText(const QString &text) {
    if (text.size() > kMaximumClipboardLength) return std::nullopt;
    return text.toUtf8();
}

std::optional<QString> decodeClipboardText(QByteArrayView payload) {
    if (payload.size() > kMaximumClipboardLength) return std::nullopt;
    return QString::fromUtf8(payload);
}

qint16 wheelStepsFor(double delta) {
    if (delta == 0 || std::isnan(delta)) return 0;
    double steps = std::round(delta / kWheelPixelsPerStep); // halves away from zero
    // A small delta would otherwise be lost: 10 pixels is 0.17 steps and rounds to 0, but is sent
    // as 1, and -10 as -1. A delta of 100 gives 2.
    if (steps == 0) steps = delta > 0 ? 1 : -1;
    // Clamping comes before the cast, so a huge or infinite delta ends at 20 steps instead of
    // overflowing qint16.
    return qint16(std::clamp(steps, double(-kMaximumWheelSteps), double(kMaximumWheelSteps)));
}

QByteArray encodeWheel(WheelSteps steps) {
    QByteArray out;
    appendBig<qint16>(out, steps.horizontal);
    appendBig<qint16>(out, steps.vertical);
    return out;
}

std::optional<WheelSteps> decodeWheel(QByteArrayView payload) {
    if (payload.size() != 4) return std::nullopt;
    return WheelSteps{readBig<qint16>(payload, 0), readBig<qint16>(payload, 2)};
}

QByteArray encodeKey(const KeyEvent &event) {
    QByteArray out;
    appendBig<quint16>(out, event.virtualKey);
    out.append(char(event.action));
    return out;
}

std::optional<KeyEvent> decodeKey(QByteArrayView payload) {
    if (payload.size() != 3) return std::nullopt;
    const quint8 action = quint8(payload[2]);
    // The actions are numbered 0 to 2 without a gap, so one upper bound is enough to make the cast
    // below yield a named action. A new action must extend this bound.
    if (action > quint8(KeyAction::repeat)) return std::nullopt;
    return KeyEvent{readBig<quint16>(payload, 0), KeyAction(action)};
}

QByteArray encodeSelectDisplay(quint8 index) { return QByteArray(1, char(index)); }

std::optional<int> decodeSelectDisplay(QByteArrayView payload, int displayCount) {
    if (payload.size() != 1) return std::nullopt;
    // With 3 displays an index of 5 becomes 2. Raising the count to at least 1 keeps the result
    // from becoming -1 when no display is known.
    return std::min<int>(quint8(payload[0]), std::max(displayCount, 1) - 1);
}

QByteArray encodeSessionEnd(SessionEndReason reason) {
    // No reason is sent as an empty payload rather than a zero byte; the decoder reads both as
    // none.
    if (reason == SessionEndReason::none) return {};
    return QByteArray(1, char(reason));
}

SessionEndReason decodeSessionEnd(QByteArrayView payload) {
    // A new reason needs its own case here, or it is reported as none.
    if (payload.size() == 1 && quint8(payload[0]) == quint8(SessionEndReason::desktopRefused))
        return SessionEndReason::desktopRefused;
    return SessionEndReason::none;
}

} // namespace ostrel
