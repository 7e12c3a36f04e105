// Payload decoders of the session packets fed arbitrary bytes. Each target (chosen by
// OD_FUZZ_ENTRY at build time) also checks that what decodes encodes back to the same bytes, so
// a decoder that misreads a field fails here and not only one that crashes.
#include "network/session_packets.h"
#include "network/sound_packets.h"
#include "network/video_reception_report.h"

#include <QByteArray>

#include <cstdint>
#include <limits>
#include <cstdlib>

#ifndef OD_FUZZ_ENTRY
#error "OD_FUZZ_ENTRY names the decoder this target exercises"
#endif

using namespace ostrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

[[maybe_unused]] void fuzz_hello(QByteArrayView bytes) {
    require(isHello({PacketType::hello, bytes.toByteArray()}) == (bytes == kHelloPayload));
}

[[maybe_unused]] void fuzz_video_frame(QByteArrayView bytes) {
    const auto frame = decodeVideoFrame(bytes);
    require(frame.has_value() == (bytes.size() > kVideoHeaderSize));
    if (frame) require(encodeVideoFrame(frame->header, frame->accessUnit) == bytes);
}

[[maybe_unused]] void fuzz_display_count(QByteArrayView bytes) {
    const auto count = decodeDisplayCount(bytes);
    require(count.has_value() == (bytes.size() == 1));
    if (count) require(*count >= 1 && *count <= kMaximumViewerDisplays);
}

[[maybe_unused]] void fuzz_capabilities(QByteArrayView bytes) {
    require(decodeCapabilities(bytes).receivesFiles == bytes.contains(char(kCapabilityReceivesFiles)));
}

[[maybe_unused]] void fuzz_pointer_position(QByteArrayView bytes) {
    const auto position = decodePointerPosition(bytes);
    require(position.has_value() == (bytes.size() == 4));
    if (!position) return;
    require(encodePointerPosition(*position) == bytes);
    const QPointF fraction = pointerFraction(*position);
    require(fraction.x() >= 0 && fraction.x() <= 1 && fraction.y() >= 0 && fraction.y() <= 1);
}

[[maybe_unused]] void fuzz_mouse_button(QByteArrayView bytes) {
    const auto event = decodeMouseButton(bytes);
    require(event.has_value() == !bytes.isEmpty());
    if (event && (bytes.size() == 1 || (bytes.size() == 2 && quint8(bytes[1]) <= 1)))
        require(encodeMouseButton(*event) == bytes);
}

[[maybe_unused]] void fuzz_text_input(QByteArrayView bytes) {
    // Malformed sequences are replaced once; the replaced text is then stable.
    const QString text = decodeTextInput(bytes);
    require(decodeTextInput(encodeTextInput(text)) == text);
}

[[maybe_unused]] void fuzz_clipboard_text(QByteArrayView bytes) {
    const auto text = decodeClipboardText(bytes);
    require(text.has_value() == (bytes.size() <= kMaximumClipboardLength));
    if (text && text->size() <= kMaximumClipboardLength) require(encodeClipboardText(*text).has_value());
}

[[maybe_unused]] void fuzz_wheel(QByteArrayView bytes) {
    const auto steps = decodeWheel(bytes);
    require(steps.has_value() == (bytes.size() == 4));
    if (steps) require(encodeWheel(*steps) == bytes);
}

[[maybe_unused]] void fuzz_key(QByteArrayView bytes) {
    const auto event = decodeKey(bytes);
    require(event.has_value() == (bytes.size() == 3 && quint8(bytes[2]) <= 2));
    if (event) require(encodeKey(*event) == bytes);
}

[[maybe_unused]] void fuzz_select_display(QByteArrayView bytes) {
    // The first byte plays the host's display count, the rest is the payload.
    if (bytes.isEmpty()) return;
    const int displays = quint8(bytes[0]);
    const auto index = decodeSelectDisplay(bytes.sliced(1), displays);
    require(index.has_value() == (bytes.size() == 2));
    if (index) require(*index >= 0 && *index <= std::max(displays, 1) - 1);
}

[[maybe_unused]] void fuzz_session_end(QByteArrayView bytes) {
    const SessionEndReason reason = decodeSessionEnd(bytes);
    // A reason only from exactly one known byte, and it encodes back to that byte.
    if (reason != SessionEndReason::none) require(encodeSessionEnd(reason) == bytes);
    else require(encodeSessionEnd(reason).isEmpty());
}

[[maybe_unused]] void fuzz_reception_report(QByteArrayView bytes) {
    const auto report = decodeVideoReceptionReport(bytes);
    if (!report) return;
    require(bytes.size() >= kVideoReceptionReportSize && bytes[0] != 0);
    require(report->delaySpreadMicros() >= 0);
    const double loss = report->fragmentLossRatio();
    require(loss >= 0.0 && loss <= 1.0);
    // The fields of version 1 survive a round trip; the version byte and any later fields are
    // not written back.
    require(encodeVideoReceptionReport(*report).sliced(1) == bytes.sliced(1, kVideoReceptionReportSize - 1));
}

[[maybe_unused]] void fuzz_sound(QByteArrayView bytes) {
    const auto sound = decodeSoundPacket(bytes);
    if (!sound) return;
    // What decodes is a bounded, well-formed 20 ms packet, and it encodes back to the same bytes.
    require(bytes.size() > kSoundHeaderSize && bytes.size() <= kMaximumSoundPayload);
    require(sound->captureTimeMicros <= quint64(std::numeric_limits<qint64>::max()));
    require(opusPacketSamples(sound->opus) == kSoundFrameSamples);
    require(encodeSoundPacket(sound->captureTimeMicros, sound->opus) == bytes);
}

[[maybe_unused]] void fuzz_sound_switch(QByteArrayView bytes) {
    const auto send = decodeSoundSwitch(bytes);
    require(send.has_value() == (bytes.size() == 1 && quint8(bytes[0]) <= 1));
    if (send) require(soundSwitchPacket(*send).payload == bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    OD_FUZZ_ENTRY(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
