/*
 * Encodes and decodes sound frames of one fixed size with libopus, each class holding a codec
 * state that carries over from call to call. The encoder is configured in its constructor, and
 * loss protection can be switched later between frames. The decoder's frame calls check the room
 * in the output, run opus_decode with different arguments and pass its result to fillsFrame. Since
 * decoding advances the state, frames must be asked for in playing order, with reset between
 * unrelated runs.
 */
#include "sound/opus_sound_codec.h"

#include "base/errors.h"
#include "network/sound_packets.h"

#include <opus.h>

#include <algorithm>

namespace ostrel {

namespace {

constexpr int kFrameValues = kSoundFrameSamples * kSoundChannels;

// A negative libopus error or any other sample count becomes a frame of silence; callers have
// already checked that it fits.
bool fillsFrame(int decoded, std::span<qint16> out) {
    if (decoded == kSoundFrameSamples) return true;
    std::fill(out.begin(), out.begin() + kFrameValues, qint16(0));
    return false;
}

} // namespace

void OpusSoundEncoder::Free::operator()(OpusEncoder *encoder) const { opus_encoder_destroy(encoder); }
void OpusSoundDecoder::Free::operator()(OpusDecoder *decoder) const { opus_decoder_destroy(decoder); }

OpusSoundEncoder::OpusSoundEncoder() {
    int error = OPUS_OK;
    m_encoder.reset(opus_encoder_create(kSoundSampleRate, kSoundChannels, OPUS_APPLICATION_AUDIO, &error));
    if (error != OPUS_OK || !m_encoder)
        throw OstrelError(QStringLiteral("Opus encoder: %1").arg(QString::fromUtf8(opus_strerror(error))));
    opus_encoder_ctl(m_encoder.get(), OPUS_SET_BITRATE(kSoundBitrate));
    // Constrained VBR: the packet size follows the sound, but no burst outgrows a datagram.
    opus_encoder_ctl(m_encoder.get(), OPUS_SET_VBR(1));
    opus_encoder_ctl(m_encoder.get(), OPUS_SET_VBR_CONSTRAINT(1));
    // Complexity 5 of 10: about half the processor time of the default for a difference nobody
    // hears on a desktop's sound.
    opus_encoder_ctl(m_encoder.get(), OPUS_SET_COMPLEXITY(5));
    setLossProtection(false);
}

OpusSoundEncoder::~OpusSoundEncoder() = default;

QByteArray OpusSoundEncoder::encode(std::span<const qint16> frame) {
    // A short frame would make libopus read past its end; values beyond the first 1,920 are
    // ignored.
    if (frame.size() < std::size_t(kFrameValues)) return {};
    QByteArray packet(kMaximumOpusPacketSize, Qt::Uninitialized);
    // libopus counts samples per channel, so it gets 960 here, not 1,920.
    const opus_int32 size = opus_encode(m_encoder.get(), frame.data(), kSoundFrameSamples,
                                        reinterpret_cast<unsigned char *>(packet.data()), opus_int32(packet.size()));
    if (size <= 0) return {};
    packet.truncate(size);
    return packet;
}

void OpusSoundEncoder::setLossProtection(bool on, int expectedLossPercent) {
    m_lossProtection = on;
    opus_encoder_ctl(m_encoder.get(), OPUS_SET_INBAND_FEC(on ? 1 : 0));
    // While on, the figure is kept within 1 to 30: 0 becomes 1, because libopus adds no recovery
    // copy at zero expected loss, and 50 becomes 30.
    opus_encoder_ctl(m_encoder.get(), OPUS_SET_PACKET_LOSS_PERC(on ? std::clamp(expectedLossPercent, 1, 30) : 0));
}

OpusSoundDecoder::OpusSoundDecoder() {
    int error = OPUS_OK;
    m_decoder.reset(opus_decoder_create(kSoundSampleRate, kSoundChannels, &error));
    if (error != OPUS_OK || !m_decoder)
        throw OstrelError(QStringLiteral("Opus decoder: %1").arg(QString::fromUtf8(opus_strerror(error))));
}

OpusSoundDecoder::~OpusSoundDecoder() = default;

bool OpusSoundDecoder::decode(QByteArrayView packet, std::span<qint16> out) {
    if (out.size() < std::size_t(kFrameValues)) return false;
    // libopus takes an empty packet as a lost one, so it is concealed rather than refused.
    const int decoded = opus_decode(m_decoder.get(), reinterpret_cast<const unsigned char *>(packet.data()),
                                    opus_int32(packet.size()), out.data(), kSoundFrameSamples, 0);
    return fillsFrame(decoded, out);
}

bool OpusSoundDecoder::recoverPrevious(QByteArrayView next, std::span<qint16> out) {
    if (out.size() < std::size_t(kFrameValues)) return false;
    // The final 1 asks for the copy of the earlier frame; call this before decode(next), which
    // then yields the later one.
    const int decoded = opus_decode(m_decoder.get(), reinterpret_cast<const unsigned char *>(next.data()),
                                    opus_int32(next.size()), out.data(), kSoundFrameSamples, 1);
    return fillsFrame(decoded, out);
}

bool OpusSoundDecoder::conceal(std::span<qint16> out) {
    if (out.size() < std::size_t(kFrameValues)) return false;
    const int decoded = opus_decode(m_decoder.get(), nullptr, 0, out.data(), kSoundFrameSamples, 0);
    return fillsFrame(decoded, out);
}

void OpusSoundDecoder::reset() { opus_decoder_ctl(m_decoder.get(), OPUS_RESET_STATE); }

} // namespace ostrel
