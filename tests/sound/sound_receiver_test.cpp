#include "sound_test_support.h"

#include "network/sound_packets.h"
#include "sound/opus_sound_codec.h"
#include "sound/sound_receiver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace ostrel;
using namespace ostrel::test;

namespace {

constexpr quint64 kStart = 1'700'000'000'000'000ull;
constexpr std::size_t kFrameValues = std::size_t(kSoundFrameSamples) * kSoundChannels;

// Opus packets of a 440 Hz tone, one per 20 ms frame, as the host makes them.
std::vector<QByteArray> tonePackets(int count, bool lossProtection) {
    OpusSoundEncoder encoder;
    encoder.setLossProtection(lossProtection, 20);
    std::vector<QByteArray> packets;
    std::vector<qint16> frame(kFrameValues);
    for (int n = 0; n < count; ++n) {
        for (int i = 0; i < kSoundFrameSamples; ++i) {
            const double t = double(n * kSoundFrameSamples + i) / kSoundSampleRate;
            const qint16 v = qint16(std::lround(16000 * std::sin(2 * std::numbers::pi * 440 * t)));
            frame[std::size_t(2 * i)] = v;
            frame[std::size_t(2 * i + 1)] = v;
        }
        packets.push_back(encoder.encode(frame));
        EXPECT_FALSE(packets.back().isEmpty());
    }
    return packets;
}

std::vector<qint16> takeAll(SoundReceiver &receiver) {
    std::vector<qint16> out(receiver.queuedValues());
    out.resize(receiver.take(out));
    return out;
}

} // namespace

// What the encoder makes is what the wire carries: each packet passes the decoder's checks, and
// the tone comes out at its pitch.
TEST(SoundReceiverTest, EncodedToneDecodesAtItsPitch) {
    const std::vector<QByteArray> packets = tonePackets(50, false);
    SoundReceiver receiver(2'000'000, 2'000'000);
    for (int n = 0; n < 50; ++n) {
        const auto decoded = decodeSoundPacket(encodeSoundPacket(kStart + quint64(n) * 20'000, packets[std::size_t(n)]));
        ASSERT_TRUE(decoded) << n;
        receiver.push(decoded->captureTimeMicros, decoded->opus);
    }
    EXPECT_EQ(receiver.counters().packets, 50u);
    EXPECT_EQ(receiver.counters().runs, 1u);
    const std::vector<qint16> left = leftChannel(takeAll(receiver));
    ASSERT_EQ(left.size(), 50u * kSoundFrameSamples);
    // The codec's start-up delay aside, the tone plays through without a break.
    const auto settled = std::span<const qint16>(left).subspan(960);
    EXPECT_NEAR(toneFrequency(settled), 440.0, 0.5);
    EXPECT_LT(longestQuietRun(settled), 10u);
}

// Losses are read from the capture times: the frame just before an arrival comes from that
// packet's in-band copy, earlier ones are concealed; a long break or an odd step starts a new run
// that is not filled; an old packet is dropped.
TEST(SoundReceiverTest, GapsInCaptureTimesAreBridgedOrStartANewRun) {
    struct Case {
        const char *what;
        std::vector<qint64> offsets; // frame steps from the start, in arrival order
        quint64 packets, recovered, concealed, late, runs;
        std::size_t frames; // 20 ms frames queued at the end
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, 4, 0, 0, 0, 1, 4},
        {"one lost", {0, 1, 3, 4}, 4, 1, 0, 0, 1, 5},
        {"three lost", {0, 1, 5}, 3, 1, 2, 0, 1, 6},
        {"five lost: still bridged", {0, 6}, 2, 1, 4, 0, 1, 7},
        {"six lost: a new run", {0, 7}, 2, 0, 0, 0, 2, 2},
        {"late and duplicate", {0, 2, 1, 2, 3}, 3, 1, 0, 2, 1, 4},
        {"backwards far: late", {10, 0}, 1, 0, 0, 1, 1, 1},
    };
    const std::vector<QByteArray> packets = tonePackets(12, true);
    for (const Case &c : cases) {
        SoundReceiver receiver(10'000'000, 10'000'000);
        for (const qint64 step : c.offsets)
            receiver.push(kStart + quint64(step) * 20'000, packets[std::size_t(step)]);
        const SoundReceiverCounters &n = receiver.counters();
        EXPECT_EQ(n.packets, c.packets) << c.what;
        EXPECT_EQ(n.recovered, c.recovered) << c.what;
        EXPECT_EQ(n.concealed, c.concealed) << c.what;
        EXPECT_EQ(n.late, c.late) << c.what;
        EXPECT_EQ(n.runs, c.runs) << c.what;
        EXPECT_EQ(receiver.queuedValues(), c.frames * kFrameValues) << c.what;
    }

    // A step that is not a whole number of frames is a new run too (the host restarted its
    // capture on the clock).
    SoundReceiver receiver;
    receiver.push(kStart, packets[0]);
    receiver.push(kStart + 30'000, packets[1]);
    EXPECT_EQ(receiver.counters().runs, 2u);
    EXPECT_EQ(receiver.counters().recovered + receiver.counters().concealed, 0u);
}

// A single lost packet comes back from the next one's in-band copy close to the original: the
// tone goes on with no silence where it was lost.
TEST(SoundReceiverTest, InBandCopyFillsALostPacketWithTheTone) {
    const std::vector<QByteArray> packets = tonePackets(30, true);
    SoundReceiver receiver(2'000'000, 2'000'000);
    for (int n = 0; n < 30; ++n)
        if (n != 15) receiver.push(kStart + quint64(n) * 20'000, packets[std::size_t(n)]);
    EXPECT_EQ(receiver.counters().recovered, 1u);
    const std::vector<qint16> left = leftChannel(takeAll(receiver));
    ASSERT_EQ(left.size(), 30u * kSoundFrameSamples);
    const auto around = std::span<const qint16>(left).subspan(13 * kSoundFrameSamples, 5 * kSoundFrameSamples);
    EXPECT_LT(longestQuietRun(around), 10u);
    EXPECT_NEAR(toneFrequency(around), 440.0, 2.0);
}

// After a stall the waiting sound is cut back to the trimmed length by whole frames, oldest
// first, so playback catches up instead of staying behind.
TEST(SoundReceiverTest, PiledUpSoundIsTrimmedToCatchUp) {
    const std::vector<QByteArray> packets = tonePackets(10, false);
    SoundReceiver receiver(40'000, 20'000);
    for (int n = 0; n < 10; ++n) receiver.push(kStart + quint64(n) * 20'000, packets[std::size_t(n)]);
    EXPECT_LE(receiver.queuedMicros(), 40'000);
    EXPECT_GE(receiver.queuedMicros(), 20'000);
    EXPECT_EQ(receiver.counters().droppedFrames, 10u - std::size_t(receiver.queuedMicros() / 20'000));

    // What is taken is whole stereo pairs, even when asked for an odd count.
    std::vector<qint16> out(3);
    EXPECT_EQ(receiver.take(out), 2u);
    receiver.clear();
    EXPECT_EQ(receiver.queuedValues(), 0u);
}
