// The session window's side of the host's sound, against a scripted host: what it answers, the
// switch it sends, what reaches its output, and the mute button remembered per device.
#include "viewer_session_fixture.h"

#include "core/sound_preference_store.h"
#include "network/sound_packets.h"
#include "sound/sound_playback.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ostrel::test {
namespace {

// Stands in for the sound output: records what would be played.
struct PlayedSound {
    std::vector<quint64> times;
    int clears = 0;
};

class RecordingPlayback final : public SoundPlayback {
public:
    explicit RecordingPlayback(std::shared_ptr<PlayedSound> played) : m_played(std::move(played)) {}
    void push(quint64 captureTimeMicros, QByteArrayView) override { m_played->times.push_back(captureTimeMicros); }
    void clear() override { ++m_played->clears; }
    SoundReceiverCounters counters() const override { return {}; }

private:
    std::shared_ptr<PlayedSound> m_played;
};

// A 20 ms CELT packet's table of contents and one byte: enough for the checks, never decoded here.
const QByteArray kOpus = QByteArray::fromHex("fc00");

class ViewerSoundTest : public ViewerSessionTest {
protected:
    // Opens the window with an output that records (or, without `output`, none at all) and lets
    // the scripted host offer everything this build's host offers.
    void openWithOutput(bool output)
    {
        SessionConnectorOptions options = fastOptions();
        if (output)
            options.session.soundOutput = [played = m_played] { return std::make_unique<RecordingPlayback>(played); };
        else
            options.session.soundOutput = []() -> std::unique_ptr<SoundPlayback> {
                throw OstrelError(QStringLiteral("Sound: no sound server"));
            };
        open(std::move(options));
        ASSERT_TRUE(waitForAuthentication());
        host->media->send(PacketType::capabilities, hostOfferedCapabilities().toPayload());
        ASSERT_TRUE(spinUntil([&] { return host->received(host->mediaPackets, kCapabilityAnswerType); }));
    }
    QByteArray answer() const
    {
        for (const RemotePacket &p : host->mediaPackets)
            if (p.type == kCapabilityAnswerType)
                return p.payload;
        return {};
    }
    std::vector<QByteArray> switches() const
    {
        std::vector<QByteArray> out;
        for (const RemotePacket &p : host->controlPackets)
            if (p.type == kSoundSwitchType)
                out.push_back(p.payload);
        return out;
    }
    QToolButton *soundButton() const { return window->findChild<QToolButton *>(QStringLiteral("soundButton")); }

    std::shared_ptr<PlayedSound> m_played = std::make_shared<PlayedSound>();
};

TEST_F(ViewerSoundTest, WithoutAnOutputSoundIsNotAskedForAndNotPlayed)
{
    openWithOutput(false);
    EXPECT_EQ(answer(), QByteArray::fromHex("0203"));
    EXPECT_FALSE(session()->soundAgreed());
    // A host sending sound all the same is not played (and the button stays hidden).
    host->media->send(kSoundPacketType, encodeSoundPacket(1'000'000, kOpus));
    host->media->send(PacketType::videoFrame, encodedFrames(320, 180, 1).front());
    ASSERT_TRUE(spinUntil([&] { return host->received(host->mediaPackets, PacketType::frameAcknowledgement); }));
    EXPECT_EQ(session()->soundPacketsPlayed(), 0u);
    EXPECT_FALSE(soundButton()->isVisible());
    EXPECT_TRUE(switches().empty());
}

TEST_F(ViewerSoundTest, WithAnOutputSoundIsTakenUpPlayedAndMutedFromTheToolBar)
{
    openWithOutput(true);
    EXPECT_EQ(answer(), QByteArray::fromHex("020304"));
    ASSERT_TRUE(spinUntil([&] { return session()->soundAgreed(); }));
    EXPECT_TRUE(switches().empty()) << "sound is on from the agreement; no switch needed";
    ASSERT_TRUE(spinUntil([&] { return soundButton()->isVisible(); }));

    // Well-formed packets reach the output, malformed ones do not.
    host->media->send(kSoundPacketType, encodeSoundPacket(1'000'000, kOpus));
    host->media->send(kSoundPacketType, encodeSoundPacket(1'020'000, QByteArray::fromHex("fc00") + QByteArray(1400, 'x')));
    host->media->send(kSoundPacketType, encodeSoundPacket(1'020'000, QByteArray::fromHex("e0"))); // 10 ms
    host->media->send(kSoundPacketType, encodeSoundPacket(1'040'000, kOpus));
    ASSERT_TRUE(spinUntil([&] { return m_played->times.size() == 2; }));
    EXPECT_EQ(m_played->times, (std::vector<quint64>{1'000'000, 1'040'000}));

    // Muting: the host hears 0 on the control lane, what waits is dropped, later packets are not
    // played, and the choice is remembered for this device.
    soundButton()->click();
    EXPECT_TRUE(session()->soundMuted());
    ASSERT_TRUE(spinUntil([&] { return switches().size() == 1; }));
    EXPECT_EQ(switches().front(), QByteArray::fromHex("00"));
    EXPECT_EQ(m_played->clears, 1);
    EXPECT_TRUE(SoundPreferenceStore::isMuted(kHostId));
    host->media->send(kSoundPacketType, encodeSoundPacket(1'060'000, kOpus));
    host->media->send(PacketType::videoFrame, encodedFrames(320, 180, 1).front());
    ASSERT_TRUE(spinUntil([&] { return host->received(host->mediaPackets, PacketType::frameAcknowledgement); }));
    EXPECT_EQ(m_played->times.size(), 2u);

    // Unmuting sends 1 and forgets the choice.
    soundButton()->click();
    ASSERT_TRUE(spinUntil([&] { return switches().size() == 2; }));
    EXPECT_EQ(switches().back(), QByteArray::fromHex("01"));
    EXPECT_FALSE(SoundPreferenceStore::isMuted(kHostId));
}

TEST_F(ViewerSoundTest, ARememberedMuteIsSentRightAfterTheAnswer)
{
    ASSERT_TRUE(SoundPreferenceStore::setMuted(kHostId, true));
    openWithOutput(true);
    EXPECT_EQ(answer(), QByteArray::fromHex("020304"));
    ASSERT_TRUE(spinUntil([&] { return switches().size() == 1; }));
    EXPECT_EQ(switches().front(), QByteArray::fromHex("00"));
    EXPECT_TRUE(session()->soundMuted());
    EXPECT_TRUE(soundButton()->isChecked());
}

// The store keeps device IDs only, and a bounded list, oldest dropped first.
TEST(SoundPreferenceStoreTest, RemembersMutedDevicesByIdWithinItsBound)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString dir = folder.path();
    EXPECT_FALSE(SoundPreferenceStore::isMuted(QStringLiteral("123456789"), dir));
    EXPECT_TRUE(SoundPreferenceStore::setMuted(QStringLiteral("123456789"), true, dir));
    EXPECT_TRUE(SoundPreferenceStore::isMuted(QStringLiteral("123456789"), dir));
    EXPECT_FALSE(SoundPreferenceStore::setMuted(QStringLiteral("../../etc"), true, dir));
    EXPECT_FALSE(SoundPreferenceStore::isMuted(QStringLiteral("12345678"), dir));
    EXPECT_EQ(QFileInfo(SoundPreferenceStore::fileIn(dir)).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // A full list (written as a store would have left it, oldest first), then one more.
    QJsonArray full{QStringLiteral("123456789")};
    for (int i = 1; i < SoundPreferenceStore::kMaximumDevices; ++i)
        full.append(QString::number(200000000 + i));
    QFile file(SoundPreferenceStore::fileIn(dir));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("muted"), full}}).toJson());
    file.close();
    EXPECT_TRUE(SoundPreferenceStore::isMuted(QStringLiteral("123456789"), dir));
    EXPECT_TRUE(SoundPreferenceStore::setMuted(QString::number(200000000), true, dir));
    EXPECT_FALSE(SoundPreferenceStore::isMuted(QStringLiteral("123456789"), dir)) << "the oldest went first";
    EXPECT_TRUE(SoundPreferenceStore::isMuted(QString::number(200000001), dir));
    EXPECT_TRUE(SoundPreferenceStore::setMuted(QString::number(200000000), false, dir));
    EXPECT_FALSE(SoundPreferenceStore::isMuted(QString::number(200000000), dir));
}

} // namespace
} // namespace ostrel::test
