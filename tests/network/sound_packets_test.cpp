#include "network/session_capabilities.h"
#include "network/session_packets.h"
#include "network/sound_packets.h"

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v));
    return out;
}

// A TOC byte: configuration (0..31), stereo flag, frame count code.
int toc(int config, bool stereo, int code) { return (config << 3) | (stereo ? 4 : 0) | code; }

} // namespace

TEST(SoundPacketsTest, SoundPacketRoundTripsWithABigEndianCaptureTime) {
    const QByteArray opus = bytes({toc(31, true, 0), 0xAA, 0xBB});
    const QByteArray payload = encodeSoundPacket(0x0102030405060708ull, opus);
    EXPECT_EQ(payload, bytes({1, 2, 3, 4, 5, 6, 7, 8}) + opus);
    EXPECT_EQ(soundPacket(5, opus).type, 16);

    const auto decoded = decodeSoundPacket(payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->captureTimeMicros, 0x0102030405060708ull);
    EXPECT_EQ(decoded->opus, opus);
}

// Only packets of exactly 20 ms of well-formed Opus are taken; whatever else a peer sends is
// refused before it reaches the decoder or the jitter buffer's timing.
TEST(SoundPacketsTest, OnlyWellFormedTwentyMillisecondOpusPacketsDecode) {
    struct Case {
        const char *what;
        QByteArray opus;
        int samples; // what the TOC says; 0 for a malformed packet
    };
    const Case cases[] = {
        {"CELT FB 20 ms, one frame", bytes({toc(31, true, 0), 1, 2}), 960},
        {"CELT FB 20 ms, TOC only (a lost frame)", bytes({toc(31, true, 0)}), 960},
        {"CELT mono 20 ms", bytes({toc(31, false, 0), 1}), 960},
        {"SILK WB 20 ms", bytes({toc(9, true, 0), 1}), 960},
        {"hybrid FB 20 ms", bytes({toc(15, true, 0), 1}), 960},
        {"CELT 10 ms, two equal frames", bytes({toc(18, true, 1), 1, 2}), 960},
        {"CELT 10 ms, two equal frames of odd total", bytes({toc(18, true, 1), 1, 2, 3}), 0},
        {"CELT 10 ms, two frames, first of 1 byte", bytes({toc(18, true, 2), 1, 7, 8}), 960},
        {"two frames, first longer than the packet", bytes({toc(18, true, 2), 9, 7}), 0},
        {"two frames, length byte missing", bytes({toc(18, true, 2)}), 0},
        {"code 3, four CBR frames of 5 ms", bytes({toc(17, true, 3), 4, 1, 2, 3, 4}), 960},
        {"code 3, CBR data not divisible", bytes({toc(17, true, 3), 4, 1, 2, 3}), 0},
        {"code 3, count byte missing", bytes({toc(17, true, 3)}), 0},
        {"code 3, zero frames", bytes({toc(17, true, 3), 0}), 0},
        {"code 3, over 120 ms", bytes({toc(3, true, 3), 3, 1, 2, 3}), 0},
        {"code 3, VBR two 10 ms frames", bytes({toc(18, true, 3), 0x82, 1, 5, 6, 7}), 960},
        {"code 3, VBR length past the end", bytes({toc(18, true, 3), 0x82, 9, 5}), 0},
        {"code 3, padding past the end", bytes({toc(18, true, 3), 0x42, 200, 1, 2}), 0},
        {"code 3, padding that fits", bytes({toc(18, true, 3), 0x42, 2, 1, 2, 0, 0}), 960},
        {"CELT 10 ms, one frame", bytes({toc(18, true, 0), 1}), 480},
        {"SILK 60 ms", bytes({toc(3, true, 0), 1}), 2880},
        {"empty", QByteArray(), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(opusPacketSamples(c.opus), c.samples) << c.what;
        const auto decoded = decodeSoundPacket(encodeSoundPacket(1'700'000'000'000'000ull, c.opus));
        EXPECT_EQ(decoded.has_value(), c.samples == 960) << c.what;
    }
}

TEST(SoundPacketsTest, SoundPacketEdgesAreRefused) {
    const QByteArray frame = bytes({toc(31, true, 0)});
    // Header alone, header cut short, an Opus packet over 1,275 bytes.
    EXPECT_FALSE(decodeSoundPacket(encodeSoundPacket(7, {})));
    EXPECT_FALSE(decodeSoundPacket(encodeSoundPacket(7, frame).left(7)));
    EXPECT_TRUE(decodeSoundPacket(encodeSoundPacket(7, frame + QByteArray(1274, 'x'))));
    EXPECT_FALSE(decodeSoundPacket(encodeSoundPacket(7, frame + QByteArray(1275, 'x'))));
    // A time no clock of ours gives (the sign bit of the video header's field).
    EXPECT_TRUE(decodeSoundPacket(encodeSoundPacket(0x7FFF'FFFF'FFFF'FFFFull, frame)));
    EXPECT_FALSE(decodeSoundPacket(encodeSoundPacket(0x8000'0000'0000'0000ull, frame)));
}

TEST(SoundPacketsTest, SoundSwitchIsOneByteZeroOrOne) {
    EXPECT_EQ(soundSwitchPacket(false), (RemotePacket{17, bytes({0})}));
    EXPECT_EQ(soundSwitchPacket(true), (RemotePacket{17, bytes({1})}));
    EXPECT_EQ(decodeSoundSwitch(bytes({0})), false);
    EXPECT_EQ(decodeSoundSwitch(bytes({1})), true);
    for (const QByteArray &refused : {QByteArray(), bytes({2}), bytes({255}), bytes({1, 1}), bytes({0, 0})})
        EXPECT_FALSE(decodeSoundSwitch(refused).has_value()) << refused.toHex().constData();
}

// Sound is offered by the host; the viewer's own answer names it only when the caller adds it
// (it can play sound), and never when the host did not offer it.
TEST(SoundPacketsTest, AudioCapabilityIsOfferedAndAnsweredOnlyWhenPlayable) {
    EXPECT_EQ(SessionCapability::audio, 4);
    EXPECT_TRUE(hostOfferedCapabilities().contains(SessionCapability::audio));
    EXPECT_FALSE(viewerSupportedCapabilities().contains(SessionCapability::audio));

    const QByteArray offer = hostOfferedCapabilities().toPayload();
    const auto silent = capabilityAnswerFor(offer, viewerSupportedCapabilities());
    ASSERT_TRUE(silent);
    EXPECT_FALSE(CapabilitySet::fromPayload(silent->payload).contains(SessionCapability::audio));

    const auto withSound = capabilityAnswerFor(offer, CapabilitySet{2, 3, 4});
    ASSERT_TRUE(withSound);
    EXPECT_EQ(withSound->payload, bytes({2, 3, 4}));

    // An older host offers no sound: the answer does not name it.
    const auto older = capabilityAnswerFor(bytes({1, 2, 3}), CapabilitySet{2, 3, 4});
    ASSERT_TRUE(older);
    EXPECT_EQ(older->payload, bytes({2, 3}));
    // Sound alone is answered too.
    EXPECT_EQ(capabilityAnswerFor(bytes({4}), CapabilitySet{4})->payload, bytes({4}));
}
