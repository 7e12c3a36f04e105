#pragma once
// Opus at 48 kHz, two channels, 20 ms frames: the one format of the session's sound
// (sound_packets.h). Thin owners of libopus's encoder and decoder states. Not thread-safe: each
// object belongs to the thread that uses it.

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <span>

struct OpusEncoder;
struct OpusDecoder;

namespace ostrel {

// Speech and music alike: 64 kbit/s is transparent enough for both at two channels and stays a
// small fraction of any video stream.
inline constexpr int kSoundBitrate = 64'000;

class OpusSoundEncoder {
public:
    // Throws OstrelError when libopus refuses the format (it never does for this one).
    OpusSoundEncoder();
    ~OpusSoundEncoder();
    OpusSoundEncoder(const OpusSoundEncoder &) = delete;
    OpusSoundEncoder &operator=(const OpusSoundEncoder &) = delete;

    // One 20 ms frame: 960 interleaved stereo samples (1,920 values). Returns the Opus packet, or
    // an empty array when libopus fails on it (the frame is then skipped).
    QByteArray encode(std::span<const qint16> frame);

    // In-band forward error correction: each packet also carries a coarse copy of the one before,
    // which the receiver uses when that one is lost. Worth its bit rate only where packets can be
    // lost (the direct path); `expectedLossPercent` tunes how much of the rate it takes.
    void setLossProtection(bool on, int expectedLossPercent = 5);
    bool lossProtection() const noexcept { return m_lossProtection; }

private:
    struct Free {
        void operator()(OpusEncoder *encoder) const;
    };
    std::unique_ptr<OpusEncoder, Free> m_encoder;
    bool m_lossProtection = false;
};

class OpusSoundDecoder {
public:
    OpusSoundDecoder();
    ~OpusSoundDecoder();
    OpusSoundDecoder(const OpusSoundDecoder &) = delete;
    OpusSoundDecoder &operator=(const OpusSoundDecoder &) = delete;

    // Each writes exactly one 20 ms frame (1,920 values) into `out` and returns false when libopus
    // refused the packet (then `out` holds silence).
    bool decode(QByteArrayView packet, std::span<qint16> out);
    // The frame before `next`, rebuilt from the copy that in-band FEC put into `next`; without
    // such a copy libopus conceals it as `conceal` does.
    bool recoverPrevious(QByteArrayView next, std::span<qint16> out);
    // A lost frame guessed from what came before (Opus's packet loss concealment).
    bool conceal(std::span<qint16> out);
    // Forgets the stream so far (a new run of sound starts).
    void reset();

private:
    struct Free {
        void operator()(OpusDecoder *decoder) const;
    };
    std::unique_ptr<OpusDecoder, Free> m_decoder;
};

} // namespace ostrel
