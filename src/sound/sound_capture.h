#pragma once
// The host's side of the session's sound: what the desktop plays, captured and encoded as Opus
// packets of 20 ms (sound_packets.h).
//
// Threads: created, used and destroyed on the event thread. Capture and encoding run on the
// backend's own thread; the packet handler is called on the thread that created the capture,
// through its event loop, never after the capture was destroyed.
//
// Nothing is captured while sending is off or while the desktop plays nothing: the capture then
// holds no stream open and takes no processor time.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace ostrel {

class SoundCapture {
public:
    // `captureTimeMicros`: the packet's first sample, microseconds since the Unix epoch; within
    // a run of capture, successive packets are exactly 20,000 µs apart.
    using PacketHandler = std::function<void(quint64 captureTimeMicros, QByteArray opus)>;

    virtual ~SoundCapture() = default;

    // On by default. Off closes the capture stream at once; on opens it again when something
    // plays.
    virtual void setSending(bool on) = 0;
    virtual bool isSending() const = 0;
    // Opus's in-band copies of the previous packet, for a path that loses packets.
    virtual void setLossProtection(bool on) = 0;

    // A capture stream is open (sending is on and the desktop plays).
    virtual bool isCapturing() const = 0;
    // Packets encoded since the capture was made.
    virtual quint64 packetsEncoded() const = 0;
};

// The desktop's sound through PulseAudio (which PipeWire's PulseAudio server also answers): the
// monitor of the default output. Throws OstrelError when no sound server answers within a short
// limit; the session then goes on without sound. `server` names a PulseAudio server (tests and
// measurements); empty means the desktop's own.
std::unique_ptr<SoundCapture> createSoundCapture(SoundCapture::PacketHandler handler, const QString &server = {});

} // namespace ostrel
