#pragma once
// The viewer's side of the session's sound: type 16 packets decoded, put in order and played on
// the default output, with the little waiting that smooths the network's jitter (sound_receiver.h
// keeps it short).
//
// Threads: created, used and destroyed on the event thread; the output's own thread takes the
// decoded sound from there.

#include "sound/sound_receiver.h"

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace ostrel {

class SoundPlayback {
public:
    virtual ~SoundPlayback() = default;

    // One checked type 16 packet (decodeSoundPacket).
    virtual void push(quint64 captureTimeMicros, QByteArrayView opus) = 0;
    // Drops the sound that waits (muted: nothing more is coming, and what waits is stale).
    virtual void clear() = 0;
    virtual SoundReceiverCounters counters() const = 0;
};

// Playback through PulseAudio on its default output. Throws OstrelError when no sound server
// answers within a short limit or the output refuses the stream: the viewer then does not ask
// for sound. `server` names a PulseAudio server (tests and measurements); empty means the
// desktop's own.
std::unique_ptr<SoundPlayback> createSoundPlayback(const QString &server = {});

} // namespace ostrel
