// The PulseAudio capture and playback against a private server with a null sink.
#include "sound_test_support.h"

#include "base/errors.h"
#include "network/sound_packets.h"
#include "sound/opus_sound_codec.h"
#include "sound/sound_capture.h"
#include "sound/sound_playback.h"
#include "sound/sound_receiver.h"

#include "support/coro_test.h"
#include "support/sound/pulse_server_process.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <vector>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

struct Captured {
    quint64 time;
    QByteArray opus;
};

class PulseSoundTest : public ::testing::Test {
protected:
    PulseServerProcess m_server;
};

} // namespace

// The capture holds a stream open only while the output plays and sending is on; what it sends
// is 20 ms packets, 20,000 µs apart, near the clock, that decode to the tone played.
TEST_F(PulseSoundTest, CapturesOnlyWhileSomethingPlaysAndSendingIsOn) {
    std::vector<Captured> packets;
    const auto capture = createSoundCapture(
        [&](quint64 time, QByteArray opus) { packets.push_back({time, std::move(opus)}); }, m_server.server());
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->isSending());
    // Nothing plays: no stream, no packets.
    spinUntil([] { return false; }, 300ms);
    EXPECT_FALSE(capture->isCapturing());
    EXPECT_TRUE(packets.empty());

    const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch()) * 1000;
    auto tone = m_server.playTone(440, 30);
    ASSERT_TRUE(spinUntil([&] { return packets.size() >= 100; }, 30s)) << packets.size();
    EXPECT_TRUE(capture->isCapturing());
    const quint64 after = quint64(QDateTime::currentMSecsSinceEpoch()) * 1000;
    EXPECT_GE(packets.front().time + 1'000'000, before); // a generous second for the start
    EXPECT_LE(packets.back().time, after + 100'000);
    // Within a run the times step by one frame; a run restarted after a stall of the machine
    // only ever steps further.
    int oneFrameSteps = 0;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_GE(packets[i].time, packets[i - 1].time + 20'000) << i;
        oneFrameSteps += packets[i].time - packets[i - 1].time == 20'000 ? 1 : 0;
    }
    EXPECT_GE(oneFrameSteps, int(packets.size()) / 2);

    SoundReceiver receiver(60'000'000, 60'000'000);
    for (const Captured &p : packets) {
        ASSERT_TRUE(decodeSoundPacket(encodeSoundPacket(p.time, p.opus)));
        receiver.push(p.time, p.opus);
    }
    std::vector<qint16> pcm(receiver.queuedValues());
    pcm.resize(receiver.take(pcm));
    EXPECT_NEAR(medianToneFrequency(leftChannel(pcm)), 440.0, 2.0);

    // Switched off: the stream closes at once and nothing more is encoded; what was encoded
    // before still arrives.
    capture->setSending(false);
    EXPECT_FALSE(capture->isCapturing());
    const quint64 encoded = capture->packetsEncoded();
    ASSERT_TRUE(spinUntil([&] { return packets.size() == encoded; }, 10s));
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(capture->packetsEncoded(), encoded);
    EXPECT_EQ(packets.size(), encoded);
    const std::size_t settled = packets.size();

    capture->setSending(true);
    ASSERT_TRUE(spinUntil([&] { return packets.size() >= settled + 10; }, 30s));

    // The sound stops: so does the capture.
    tone.reset();
    ASSERT_TRUE(spinUntil([&] { return !capture->isCapturing(); }, 30s));
}

// Played packets come out of the server's output at the tone's pitch.
TEST_F(PulseSoundTest, PlaybackPlaysDecodedPacketsOnTheOutput) {
    std::unique_ptr<SoundPlayback> playback = createSoundPlayback(m_server.server());
    ASSERT_TRUE(playback);
    std::unique_ptr<QProcess> recorder = m_server.startRecording();

    // Two seconds of tone, fed at the pace it was captured.
    OpusSoundEncoder encoder;
    std::vector<qint16> frame(std::size_t(kSoundFrameSamples) * kSoundChannels);
    const QByteArray tone = sineSamples(440, 2.0);
    const auto *samples = reinterpret_cast<const qint16 *>(tone.constData());
    const quint64 start = 1'700'000'000'000'000ull;
    QByteArray recorded;
    for (int n = 0; n < 100; ++n) {
        std::copy_n(samples + std::size_t(n) * frame.size(), frame.size(), frame.begin());
        playback->push(start + quint64(n) * 20'000, encoder.encode(frame));
        spinUntil([] { return false; }, 20ms);
        recorded += recorder->readAllStandardOutput();
    }
    ASSERT_TRUE(spinUntil(
        [&] {
            recorded += recorder->readAllStandardOutput();
            return recorded.size() >= 4 * 48000 * 3 / 2;
        },
        30s));
    EXPECT_EQ(playback->counters().packets, 100u);
    EXPECT_NEAR(medianToneFrequency(leftChannel(recorded)), 440.0, 2.0);
}

// Without a server there is no output: the viewer then does not ask for sound.
TEST(PulseSoundWithoutServerTest, NoServerMeansNoCaptureAndNoPlayback) {
    const QString nowhere = QStringLiteral("unix:/nonexistent/ostreldesk-test/native");
    EXPECT_THROW(createSoundPlayback(nowhere), OstrelError);
    EXPECT_THROW(createSoundCapture([](quint64, QByteArray) {}, nowhere), OstrelError);
}
