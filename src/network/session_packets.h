#pragma once
// The catalogue of session packets: type numbers, the lane and send priority of each type, and
// pure codecs for every payload that this layer defines (file-transfer payloads, types 40 to 49,
// have their own codecs). Nothing else builds or parses packet bytes by hand.
//
// Decoders take untrusted bytes from the peer: they never throw on bad input but return
// std::nullopt for a payload that the receiver must ignore.

#include "network/remote_packet.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

namespace ostrel {

namespace PacketType {
inline constexpr quint8 hello = 1;
inline constexpr quint8 helloReply = 2;
inline constexpr quint8 videoFrame = 10;
inline constexpr quint8 frameAcknowledgement = 11;
inline constexpr quint8 displayCount = 12;
inline constexpr quint8 capabilities = 13;
inline constexpr quint8 pointerPosition = 20;
inline constexpr quint8 mouseButton = 21;
inline constexpr quint8 textInput = 22;
inline constexpr quint8 wheel = 23;
inline constexpr quint8 key = 24;
inline constexpr quint8 selectDisplay = 25;
inline constexpr quint8 clipboardText = 26;
inline constexpr quint8 releaseAllInput = 27;
inline constexpr quint8 keepAlive = 28;
inline constexpr quint8 keepAliveReply = 29;
inline constexpr quint8 endOfSession = 30;
inline constexpr quint8 keyframeRequest = 31;
inline constexpr quint8 leaveDirectMedia = 32;
inline constexpr quint8 fileOffer = 40;
inline constexpr quint8 fileAccept = 41;
inline constexpr quint8 fileChunk = 42;
inline constexpr quint8 fileComplete = 43;
inline constexpr quint8 fileCancel = 44;
inline constexpr quint8 directoryRequest = 45;
inline constexpr quint8 directoryResponse = 46;
inline constexpr quint8 createFolderRequest = 47;
inline constexpr quint8 fileOfferWithPath = 48;
inline constexpr quint8 downloadRequest = 49;
} // namespace PacketType

// Send priority; the secure channel drains its queues in this order.
enum class PacketPriority { interactive, standard, background };

// Video frames and file chunks are background, so input and control overtake them; any type not
// listed as interactive (including unknown ones) is standard.
PacketPriority packetPriority(quint8 type) noexcept;

// The lane a packet type travels on. `control` means the control lane when the session has one,
// else the media lane; `everyLane` is the hello exchange, sent as the first packet of each lane.
enum class PacketLane { media, control, everyLane };
PacketLane packetLane(quint8 type) noexcept;

// ---- Hello exchange -------------------------------------------------------------------------

inline constexpr QByteArrayView kHelloPayload("OSTRELDESK/1");

// Viewer: the first packet of each lane.
RemotePacket helloPacket();
// Host: whether a lane's first packet is a hello of our protocol version. The bytes must be
// exactly "OSTRELDESK/1"; read as UTF-8 (media lane) or one byte per character (control lane)
// this is the same test, since no other byte sequence decodes to those twelve ASCII characters.
bool isHello(const RemotePacket &packet);
// Host: the answer on each lane it keeps.
RemotePacket helloReplyPacket();
// Viewer: whether the host accepted the lane (only the type counts).
bool isHelloReply(const RemotePacket &packet);

// ---- Video frame (type 10) ------------------------------------------------------------------

inline constexpr qsizetype kVideoHeaderSize = 16;

struct VideoFrameHeader {
    qint64 captureTimeMicros = 0; // since the Unix epoch, taken by the host
    quint32 width = 0;
    quint32 height = 0;
    friend bool operator==(const VideoFrameHeader &, const VideoFrameHeader &) = default;
};

struct VideoFramePayload {
    VideoFrameHeader header;
    QByteArray accessUnit; // one H.264 access unit, Annex B
};

QByteArray encodeVideoFrame(const VideoFrameHeader &header, QByteArrayView accessUnit);
// std::nullopt for a payload of 16 bytes or fewer (nothing to decode).
std::optional<VideoFramePayload> decodeVideoFrame(QByteArrayView payload);
// The header alone, without copying the access unit; the same payloads are refused.
std::optional<VideoFrameHeader> decodeVideoFrameHeader(QByteArrayView payload);

// ---- Host announcements (types 12, 13) ------------------------------------------------------

inline constexpr int kMaximumViewerDisplays = 16;

// `count` must be 1 to 255 (ArgumentError otherwise).
RemotePacket displayCountPacket(int count);
// The announced count, clamped to 1..16 as the viewer uses it; std::nullopt unless one byte.
std::optional<int> decodeDisplayCount(QByteArrayView payload);

inline constexpr quint8 kCapabilityReceivesFiles = 1;
struct RemoteCapabilities {
    bool receivesFiles = false;
    friend bool operator==(const RemoteCapabilities &, const RemoteCapabilities &) = default;
};
RemotePacket capabilitiesPacket(const RemoteCapabilities &capabilities);
// Unknown capability bytes are skipped.
RemoteCapabilities decodeCapabilities(QByteArrayView payload);

// ---- Pointer (type 20) ----------------------------------------------------------------------

struct PointerPosition {
    quint16 x = 0; // 0..65535 across the remote display
    quint16 y = 0;
    friend bool operator==(const PointerPosition &, const PointerPosition &) = default;
};

// Viewer: the pointer inside `picture` (the rectangle showing the remote display; left and top
// edges included, right and bottom excluded) scaled to 0..65535 and rounded; std::nullopt
// outside it or for an empty picture.
std::optional<PointerPosition> pointerPositionIn(QPointF pointer, QRectF picture);
// Host: the position as fractions 0..1 of the selected display.
QPointF pointerFraction(PointerPosition position);

QByteArray encodePointerPosition(PointerPosition position);
std::optional<PointerPosition> decodePointerPosition(QByteArrayView payload);

// ---- Mouse button (type 21) -----------------------------------------------------------------

inline constexpr quint8 kPrimaryButton = 0;
inline constexpr quint8 kSecondaryButton = 1;
inline constexpr quint8 kMiddleButton = 2;

struct MouseButtonEvent {
    quint8 button = kPrimaryButton;
    // Pressed or released; std::nullopt is the one-byte form, a full click (the viewer never
    // sends it, the host accepts it).
    std::optional<bool> pressed;
    friend bool operator==(const MouseButtonEvent &, const MouseButtonEvent &) = default;
};
QByteArray encodeMouseButton(const MouseButtonEvent &event);
// Needs at least one byte; a state byte of 1 is pressed, any other value released.
std::optional<MouseButtonEvent> decodeMouseButton(QByteArrayView payload);

// ---- Text input (22) and clipboard text (26) ------------------------------------------------

QByteArray encodeTextInput(const QString &text);
// Malformed UTF-8 is replaced, not refused.
QString decodeTextInput(QByteArrayView payload);

// Measured in UTF-16 code units on the sending side and in bytes on the receiving side.
inline constexpr qsizetype kMaximumClipboardLength = 262'144;
// std::nullopt for a text longer than the limit (it is not sent).
std::optional<QByteArray> encodeClipboardText(const QString &text);
// std::nullopt for a payload longer than the limit (it is ignored).
std::optional<QString> decodeClipboardText(QByteArrayView payload);

// ---- Wheel (type 23) ------------------------------------------------------------------------

inline constexpr int kMaximumWheelSteps = 20;
inline constexpr double kWheelPixelsPerStep = 60.0;

struct WheelSteps {
    qint16 horizontal = 0;
    qint16 vertical = 0;
    friend bool operator==(const WheelSteps &, const WheelSteps &) = default;
};
// Viewer: one axis of a scroll delta in logical pixels to steps: 0 for 0, else delta ÷ 60
// rounded half away from zero, at least one step in the delta's direction, at most 20.
qint16 wheelStepsFor(double delta);
QByteArray encodeWheel(WheelSteps steps);
std::optional<WheelSteps> decodeWheel(QByteArrayView payload);

// ---- Key (type 24) --------------------------------------------------------------------------

enum class KeyAction : quint8 { up = 0, down = 1, repeat = 2 };
struct KeyEvent {
    quint16 virtualKey = 0; // Windows virtual-key code
    KeyAction action = KeyAction::down;
    friend bool operator==(const KeyEvent &, const KeyEvent &) = default;
};
QByteArray encodeKey(const KeyEvent &event);
// std::nullopt unless 3 bytes with an action of 0, 1 or 2.
std::optional<KeyEvent> decodeKey(QByteArrayView payload);

// ---- Select display (type 25) ---------------------------------------------------------------

QByteArray encodeSelectDisplay(quint8 index);
// The index clamped to the host's last display (`displayCount` >= 1); std::nullopt unless one
// byte.
std::optional<int> decodeSelectDisplay(QByteArrayView payload, int displayCount);

// ---- End of session (type 30) ---------------------------------------------------------------

// Why the host ends a session: one byte after the type, or nothing when it gives no reason.
// Every receiver ends the session whatever the payload holds; a reason only changes what the
// viewer tells its user.
enum class SessionEndReason : quint8 {
    none = 0,
    // The host's desktop did not let it show and control the screen (the desktop's user declined
    // or its portal refused).
    desktopRefused = 1,
};
QByteArray encodeSessionEnd(SessionEndReason reason);
// `none` for an empty payload, an unknown reason or anything but one byte.
SessionEndReason decodeSessionEnd(QByteArrayView payload);

} // namespace ostrel
