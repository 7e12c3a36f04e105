/*
 * Turns timed Opus packets into one queue of interleaved samples that the output drains at its own
 * pace. push() compares each packet's time with the expected one, fills a short gap, decodes,
 * appends and trims, while take() removes from the front.
 */
#include "sound/sound_receiver.h"

#include "network/sound_packets.h"

#include <algorithm>
#include <array>

namespace ostrel {

namespace {

constexpr std::size_t kFrameValues = std::size_t(kSoundFrameSamples) * kSoundChannels;

qint64 valuesToMicros(std::size_t values) {
    return qint64(values / kSoundChannels) * 1'000'000 / kSoundSampleRate;
}

} // namespace

SoundReceiver::SoundReceiver(qint64 maximumQueuedMicros, qint64 trimmedQueuedMicros)
    : m_maximumMicros(maximumQueuedMicros), m_trimmedMicros(std::min(trimmedQueuedMicros, maximumQueuedMicros)) {}

qint64 SoundReceiver::queuedMicros() const noexcept { return valuesToMicros(m_queue.size()); }

void SoundReceiver::push(quint64 captureTimeMicros, QByteArrayView opus) {
    std::array<qint16, kFrameValues> frame{};
    const quint64 frameMicros = quint64(kSoundFrameMicros);
    if (m_nextTime && captureTimeMicros < *m_nextTime) {
        // A duplicate or a packet overtaken by its successors: its place has been played.
        ++m_counters.late;
        return;
    }
    // The late check above keeps this unsigned subtraction from wrapping. With 100,000 expected
    // and 160,000 received, three frames are missing: two are concealed and the last is recovered
    // from this packet.
    const bool continues = m_nextTime && (captureTimeMicros - *m_nextTime) % frameMicros == 0 &&
                           (captureTimeMicros - *m_nextTime) / frameMicros <= quint64(kMaximumBridgedFrames);
    if (continues) {
        const int missing = int((captureTimeMicros - *m_nextTime) / frameMicros);
        for (int i = 0; i < missing; ++i) {
            // The frame just before this packet may travel inside it; the ones before that are
            // guessed.
            if (i == missing - 1) {
                // Must come before this packet's own decode(), since the decoder's state advances
                // frame by frame.
                m_decoder.recoverPrevious(opus, frame);
                ++m_counters.recovered;
            } else {
                m_decoder.conceal(frame);
                ++m_counters.concealed;
            }
            appendFrame(frame.data());
        }
    } else {
        if (m_nextTime) m_decoder.reset();
        ++m_counters.runs;
    }
    if (m_decoder.decode(opus, frame))
        ++m_counters.packets;
    else
        ++m_counters.undecodable;
    appendFrame(frame.data());
    // Advances even after a failed decode, so a repeat of that packet counts as late.
    m_nextTime = captureTimeMicros + frameMicros;
    trim();
}

void SoundReceiver::appendFrame(const qint16 *frame) { m_queue.insert(m_queue.end(), frame, frame + kFrameValues); }

void SoundReceiver::trim() {
    // With the default limits, 60 ms waiting loses two frames and ends at 20 ms, while exactly 40
    // ms is left alone.
    if (queuedMicros() <= m_maximumMicros) return;
    while (queuedMicros() > m_trimmedMicros && m_queue.size() >= kFrameValues) {
        m_queue.erase(m_queue.begin(), m_queue.begin() + qsizetype(kFrameValues));
        ++m_counters.droppedFrames;
    }
}

std::size_t SoundReceiver::take(std::span<qint16> out) {
    // Whole stereo pairs only, so that the channels never swap.
    const std::size_t count = std::min(out.size(), m_queue.size()) / kSoundChannels * kSoundChannels;
    std::copy_n(m_queue.begin(), count, out.begin());
    m_queue.erase(m_queue.begin(), m_queue.begin() + qsizetype(count));
    return count;
}

// The expected time and decoder state stay, so the next packet is still judged against the old
// run.
void SoundReceiver::clear() { m_queue.clear(); }

} // namespace ostrel
