#pragma once
// The viewer's side of the sound stream between the packets and the output: puts packets in
// order by their capture times, conceals what was lost (from the next packet's in-band copy when
// it has one, else by Opus's concealment), and keeps the decoded sound waiting for the output
// short, dropping the oldest when a stall let it pile up, so that the sound catches up instead of
// drifting behind.
//
// No clock and no output of its own: the caller hands it packets as they arrive and takes the
// samples the output asks for. Not thread-safe; the playback guards it.

#include "sound/opus_sound_codec.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <deque>
#include <optional>
#include <span>

namespace ostrel {

struct SoundReceiverCounters {
    quint64 packets = 0;       // packets decoded in order
    // Lost frames decoded from the next packet: from its in-band copy where it has one (libopus
    // adds copies in its speech modes), else concealed by the decoder all the same.
    quint64 recovered = 0;
    quint64 concealed = 0;     // lost frames guessed
    quint64 late = 0;          // packets older than what was already played or queued (dropped)
    quint64 undecodable = 0;   // packets libopus refused (played as silence)
    quint64 droppedFrames = 0; // 20 ms frames dropped to catch up
    quint64 runs = 0;          // runs of sound begun (the first packet, or after a break)
};

class SoundReceiver {
public:
    // Frames at most that a loss is bridged over; a longer break in capture times starts a new
    // run (the host was silent or switched off), which is not filled in.
    static constexpr int kMaximumBridgedFrames = 5;

    // `maximumQueuedMicros`: decoded sound waiting for the output beyond this is cut back to
    // `trimmedQueuedMicros` by dropping its oldest whole frames.
    explicit SoundReceiver(qint64 maximumQueuedMicros = 40'000, qint64 trimmedQueuedMicros = 20'000);

    // One type 16 packet's fields (already checked by decodeSoundPacket).
    void push(quint64 captureTimeMicros, QByteArrayView opus);

    // Interleaved stereo samples waiting for the output.
    std::size_t queuedValues() const noexcept { return m_queue.size(); }
    qint64 queuedMicros() const noexcept;
    // Moves up to out.size() values to `out`; returns how many.
    std::size_t take(std::span<qint16> out);
    // Drops whatever waits (the output was switched off).
    void clear();

    const SoundReceiverCounters &counters() const noexcept { return m_counters; }

private:
    void appendFrame(const qint16 *frame);
    void trim();

    OpusSoundDecoder m_decoder;
    const qint64 m_maximumMicros;
    const qint64 m_trimmedMicros;
    // Capture time the next packet of the current run should carry.
    std::optional<quint64> m_nextTime;
    std::deque<qint16> m_queue;
    SoundReceiverCounters m_counters;
};

} // namespace ostrel
