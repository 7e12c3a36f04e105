// The host's sound end to end: the real server, real host-session processes on an Xvfb display
// capturing a private PulseAudio server's output, and on the viewer's side either the session
// window in this process playing into a second private PulseAudio server, or a viewer made of the
// product's pieces that looks at every packet on the wire.
#include "host_session_support.h"
#include "in_process_session_window.h"
#include "sound_test_support.h"
#include "viewer_e2e_support.h"

#include "network/session_capabilities.h"
#include "network/sound_packets.h"
#include "sound/sound_playback.h"
#include "sound/sound_receiver.h"

#include "support/coro_test.h"
#include "support/sound/pulse_server_process.h"
#include "x_display_fixtures.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QString kPassword = QStringLiteral("secreto1");
constexpr qsizetype kBytesPerSecond = 48000 * 4;

quint64 wallMicros() { return quint64(QDateTime::currentMSecsSinceEpoch()) * 1000; }

// The host-session children take PULSE_SERVER from this process: the host's server.
class HostSoundEnvironment {
public:
    HostSoundEnvironment() { qputenv("PULSE_SERVER", hostPulse.server().toUtf8()); }
    ~HostSoundEnvironment() { qunsetenv("PULSE_SERVER"); }
    PulseServerProcess hostPulse;
};

// What reached the viewer's output, as received, passed on to the real output.
struct ReceivedSound {
    std::vector<std::pair<quint64, QByteArray>> packets;
};

class RecordingOutput final : public SoundPlayback {
public:
    RecordingOutput(std::unique_ptr<SoundPlayback> output, std::shared_ptr<ReceivedSound> into)
        : m_output(std::move(output)), m_into(std::move(into))
    {
    }
    void push(quint64 time, QByteArrayView opus) override
    {
        m_into->packets.emplace_back(time, opus.toByteArray());
        m_output->push(time, opus);
    }
    void clear() override { m_output->clear(); }
    SoundReceiverCounters counters() const override { return m_output->counters(); }

private:
    std::unique_ptr<SoundPlayback> m_output;
    std::shared_ptr<ReceivedSound> m_into;
};

// The received packets decoded in capture-time order as one stream (no trimming, no clock): the
// sound as the viewer received it, whatever the machine's scheduling did to its playback.
std::vector<qint16> decodeReceived(const std::vector<std::pair<quint64, QByteArray>> &packets)
{
    SoundReceiver receiver(3'600'000'000, 3'600'000'000);
    for (const auto &[time, opus] : packets)
        receiver.push(time, opus);
    std::vector<qint16> pcm(receiver.queuedValues());
    pcm.resize(receiver.take(pcm));
    return leftChannel(pcm);
}

class SoundEndToEnd : public ::testing::Test {
protected:
    XvfbDisplay m_display{640, 480};
    HostSoundEnvironment m_sound;
};

// A 440 Hz tone played on the host comes out of the viewer's output at 440 Hz; the stream the
// viewer received holds no break over 100 ms in 10 s.
TEST_F(SoundEndToEnd, ToneCrossesTheSessionAtItsPitchWithoutGaps)
{
    PulseServerProcess viewerPulse;
    RendezvousServerProcess server;
    HostMainWindowDouble mainWindow(server, m_display.name(), {kPassword});
    const auto tone = m_sound.hostPulse.playTone(440, 120);

    auto received = std::make_shared<ReceivedSound>();
    SessionConnectorOptions options;
    options.session.soundOutput = [&viewerPulse, received] {
        return std::make_unique<RecordingOutput>(createSoundPlayback(viewerPulse.server()), received);
    };
    InProcessSessionWindow window(server.port(), kPassword, std::move(options));
    ASSERT_TRUE(spinUntil([&] { return window.state() && window.state()->soundAgreed(); }, 60s));
    ASSERT_TRUE(spinUntil([&] { return received->packets.size() >= 25; }, 60s)) << received->packets.size();

    // 11 s of what the viewer's output plays; the first second is left out (the output's start).
    const QByteArray played = viewerPulse.record(11 * kBytesPerSecond, 120s);
    ASSERT_EQ(played.size(), 11 * kBytesPerSecond);
    const std::vector<qint16> output = leftChannel(played);
    const auto tenSeconds = std::span<const qint16>(output).subspan(48000);
    EXPECT_NEAR(medianToneFrequency(tenSeconds), 440.0, 2.0);
    // For the record: breaks in the output itself also count the machine's scheduling.
    std::printf("longest quiet stretch in the viewer's output: %.1f ms\n",
                double(longestQuietRun(tenSeconds)) / 48.0);

    // The stream received: from the first packet on, at least 10 s of it, without a break.
    ASSERT_TRUE(spinUntil([&] { return received->packets.size() >= 600; }, 120s)) << received->packets.size();
    const std::vector<qint16> stream = decodeReceived(received->packets);
    ASSERT_GE(stream.size(), 10u * 48000);
    const auto settled = std::span<const qint16>(stream).subspan(4800); // the codec's start-up
    EXPECT_LT(longestQuietRun(settled), 4800u) << "a break over 100 ms in the received sound";
    EXPECT_NEAR(medianToneFrequency(settled), 440.0, 2.0);
    window.finish();
}

// The viewer's wire: sound only for a viewer that took it up, stopped by its switch within half
// a second of capture time, and resumed.
class SoundOnTheWire : public SoundEndToEnd {
protected:
    SoundOnTheWire() : m_core(NativeDesktopCore::tryLoad()), m_mainWindow(m_server)
    {
        if (!m_core)
            throw std::runtime_error("the native core did not load beside the test");
        m_viewer = std::make_unique<TestViewer>(*m_core, m_server);
    }
    void startSession()
    {
        const auto session = m_mainWindow.approve();
        m_mainWindow.startHost(session, m_display.name(), {kPassword});
        m_viewer->connect(session.sessionId, session.relayToken, kPassword);
        ASSERT_TRUE(spinUntil([&] { return m_viewer->media.count(PacketType::capabilities) == 1; }, 30s))
            << m_mainWindow.standardError().toStdString();
        ASSERT_TRUE(CapabilitySet::fromPayload(m_viewer->media.last(PacketType::capabilities)->payload)
                        .contains(SessionCapability::audio));
    }
    std::vector<quint64> soundTimes() const
    {
        std::vector<quint64> times;
        for (const RemotePacket &p : m_viewer->media.packets)
            if (p.type == kSoundPacketType) {
                const auto sound = decodeSoundPacket(p.payload);
                EXPECT_TRUE(sound) << "a malformed type 16 on the wire";
                if (sound)
                    times.push_back(sound->captureTimeMicros);
            }
        return times;
    }

    RendezvousServerProcess m_server;
    std::unique_ptr<NativeDesktopCore> m_core;
    TestMainWindow m_mainWindow;
    std::unique_ptr<TestViewer> m_viewer;
};

TEST_F(SoundOnTheWire, MutingStopsTheHostsSoundWithinHalfASecondAndUnmutingResumesIt)
{
    const auto tone = m_sound.hostPulse.playTone(440, 120);
    startSession();
    m_viewer->sendMedia(kCapabilityAnswerType, CapabilitySet{SessionCapability::audio}.toPayload());
    ASSERT_TRUE(spinUntil([&] { return soundTimes().size() >= 25; }, 60s)) << m_mainWindow.standardError().toStdString();

    const quint64 mutedAt = wallMicros();
    m_viewer->sendControl(kSoundSwitchType, QByteArray(1, '\0'));
    // What is still on its way arrives; then nothing for a good while. Judged by capture time,
    // which the host stamps, so a slow delivery on this machine does not count against the host.
    std::size_t seen = 0;
    auto lastChange = std::chrono::steady_clock::now();
    ASSERT_TRUE(spinUntil(
        [&] {
            const std::size_t now = soundTimes().size();
            if (now != seen) {
                seen = now;
                lastChange = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - lastChange > 2s;
        },
        90s))
        << "type 16 kept coming after the switch";
    const std::vector<quint64> times = soundTimes();
    EXPECT_LE(times.back(), mutedAt + 500'000) << "captured " << (qint64(times.back()) - qint64(mutedAt)) / 1000
                                              << " ms after the switch was sent";

    const quint64 unmutedAt = wallMicros();
    m_viewer->sendControl(kSoundSwitchType, QByteArray(1, '\1'));
    ASSERT_TRUE(spinUntil([&] { return soundTimes().back() > unmutedAt; }, 30s));
}

TEST_F(SoundOnTheWire, APlainViewerReceivesNoSound)
{
    const auto tone = m_sound.hostPulse.playTone(440, 120);
    startSession();
    // The block code and smooth video, no sound; the keep-alive's answer shows the host read on.
    m_viewer->sendMedia(kCapabilityAnswerType, CapabilitySet{SessionCapability::mediaBlockCode,
                                                             SessionCapability::smoothVideo}
                                                   .toPayload());
    ASSERT_TRUE(spinUntil([&] { return m_sound.hostPulse.sinkRunning(); }, 20s));
    m_viewer->sendControl(PacketType::keepAlive);
    ASSERT_TRUE(spinUntil([&] { return m_viewer->control.count(PacketType::keepAliveReply) >= 1; }, 20s));
    spinFor(3s);
    EXPECT_EQ(m_viewer->media.count(kSoundPacketType), 0);
    EXPECT_EQ(m_viewer->control.count(kSoundPacketType), 0);
    EXPECT_GT(m_viewer->media.videoFrames, 0) << "the session ran all along";
}

} // namespace
} // namespace ostrel::test
