// The hosted session over real relay lanes of the real server, with the real core and capture
// worker on an X server of the test's own; the viewer's side is the product's secure channel.

#include "host/hosted_session.h"

#include "base/errors.h"
#include "core/native_desktop_core.h"
#include "core/video_decoder.h"
#include "host/adaptive_video_quality.h"
#include "host/smooth_video_pacing.h"
#include "host/video_rate_controller.h"
#include "network/direct_media_link.h"
#include "network/secure_channel.h"
#include "network/session_capabilities.h"
#include "network/session_packets.h"
#include "network/sound_packets.h"
#include "network/video_reception_report.h"
#include "sound/sound_capture.h"

#include "network/relay_session_fixture.h"
#include "support/coro_test.h"
#include "support/sound/pulse_server_process.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinFor;
using test::spinUntil;

const QString kPassword = QStringLiteral("Zq4mT8wd");

// A clock that moves only when the test says so.
class ManualClock final : public SessionClock {
public:
    qint64 nowMicros() const override { return m_now.load(); }
    void advance(qint64 micros) { m_now += micros; }

private:
    std::atomic<qint64> m_now{1'700'000'000'000'000};
};

struct Channels {
    std::shared_ptr<SecureChannel> host;
    std::shared_ptr<SecureChannel> viewer;
    RemotePacket first;
};

// Everything the viewer received on one channel, video frames included.
struct Received {
    std::vector<RemotePacket> packets;
    bool ended = false;
    // Set: each video frame is acknowledged as it arrives, and its arrival time kept.
    std::shared_ptr<SecureChannel> acknowledgeOn;
    std::vector<std::chrono::steady_clock::time_point> videoArrivals;
    bool collecting = false;
    int count(quint8 type) const
    {
        return int(std::count_if(packets.begin(), packets.end(), [&](const RemotePacket &p) { return p.type == type; }));
    }
};

QByteArray lastVideoPayload(const Received &received)
{
    for (auto packet = received.packets.rbegin(); packet != received.packets.rend(); ++packet)
        if (packet->type == PacketType::videoFrame)
            return packet->payload;
    return {};
}

QCoro::Task<void> collect(std::shared_ptr<SecureChannel> channel, std::shared_ptr<Received> into)
{
    into->collecting = true;
    try {
        for (;;) {
            RemotePacket packet = co_await channel->receive();
            if (packet.type == PacketType::videoFrame && into->acknowledgeOn) {
                into->videoArrivals.push_back(std::chrono::steady_clock::now());
                into->acknowledgeOn->send(PacketType::frameAcknowledgement);
            }
            into->packets.push_back(std::move(packet));
        }
    } catch (const std::exception &) {
        into->ended = true;
    }
}

class HostedSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One display for the whole process: the core's event-thread connection is opened once.
        s_display = new test::XvfbDisplay(640, 480);
        setenv("DISPLAY", s_display->name().c_str(), 1);
        s_recorder = new test::InputRecorderWindow(s_display->name(), 0, 0, 640, 480);
    }
    static void TearDownTestSuite()
    {
        // A stopped session's capture worker may still be inside a capture: it ends against the
        // live display, or it outlives the test and races the process's exit inside Xlib.
        ScreenCaptureWorker::waitForAllWorkersToEnd(std::chrono::seconds(10));
        delete s_recorder;
        delete s_display;
    }

    HostedSessionTest() : m_core(NativeDesktopCore::tryLoad())
    {
        if (!m_core)
            throw std::runtime_error("the native core did not load beside the test");
        m_session = m_relay.approveSession();
        s_recorder->clear();
    }

    ~HostedSessionTest() override
    {
        if (m_hosted)
            runTask(m_hosted->stop(), 5s);
        // Every channel is closed and the collectors have ended before the test is over: a
        // collector still waiting would hold its channel, and the channel its waiting frame,
        // for ever (a leak at exit).
        for (const Channels *channels : {&m_main, &m_control}) {
            for (const std::shared_ptr<SecureChannel> &channel : {channels->viewer, channels->host}) {
                if (channel)
                    runTask(channel->close(), 5s);
            }
        }
        // A capture in flight learns of the worker's end from the event loop: the session is
        // gone once its last task has ended.
        const std::weak_ptr<HostedSession> session = std::exchange(m_hosted, nullptr);
        spinUntil([&] {
            return (!m_mainReceived->collecting || m_mainReceived->ended) &&
                   (!m_controlReceived->collecting || m_controlReceived->ended) && session.expired();
        }, 5s);
    }

    // One lane keyed on both sides, with `greeting` as the viewer's first packet.
    Channels openChannels(RelayLane lane, const RemotePacket &greeting = helloPacket())
    {
        const test::LanePair lanes = m_relay.openLanes(m_session, lane);
        Channels channels;
        auto keyBoth = [&]() -> QCoro::Task<void> {
            channels.viewer = co_await SecureChannel::create(lanes.viewer, kPassword, m_session.sessionId);
            channels.viewer->send(greeting.type, greeting.payload);
            const QStringList passwords{kPassword};
            AcceptedSecureChannel accepted =
                co_await SecureChannel::acceptFirstPacket(lanes.host, passwords, m_session.sessionId);
            channels.host = accepted.channel;
            channels.first = accepted.firstPacket;
        };
        runTask(keyBoth(), 20s);
        return channels;
    }

    // Starts a session on the main lane (and a control lane when asked) and collects what the
    // viewer receives.
    // The session runs on the test's manual clock unless `realClock`.
    void startSession(bool withControl, const RemotePacket &greeting = helloPacket(),
                      HostedSessionOptions options = {}, bool realClock = false)
    {
        m_main = openChannels(RelayLane::media, greeting);
        if (withControl)
            m_control = openChannels(RelayLane::control);
        if (!realClock)
            options.clock = &m_clock;
        m_hosted = HostedSession::create(m_main.host, m_control.host, *m_core,
                                         [this](std::exception_ptr error) {
                                             m_closed = true;
                                             if (error) {
                                                 try {
                                                     std::rethrow_exception(error);
                                                 } catch (const std::exception &e) {
                                                     m_closedError = describeException(e);
                                                 }
                                             }
                                         },
                                         options);
        m_hosted->start(m_main.first, withControl ? std::optional(m_control.first) : std::nullopt);
        collect(m_main.viewer, m_mainReceived);
        if (withControl)
            collect(m_control.viewer, m_controlReceived);
    }

    bool waitUntilRunning() { return spinUntil([&] { return m_hosted->isRunning(); }, 10s); }

    test::RelaySessionFixture m_relay;
    test::ApprovedSession m_session;
    std::unique_ptr<NativeDesktopCore> m_core;
    ManualClock m_clock;
    Channels m_main;
    Channels m_control;
    std::shared_ptr<HostedSession> m_hosted;
    std::shared_ptr<Received> m_mainReceived = std::make_shared<Received>();
    std::shared_ptr<Received> m_controlReceived = std::make_shared<Received>();
    bool m_closed = false;
    QString m_closedError;

    static test::XvfbDisplay *s_display;
    static test::InputRecorderWindow *s_recorder;
};

test::XvfbDisplay *HostedSessionTest::s_display = nullptr;
test::InputRecorderWindow *HostedSessionTest::s_recorder = nullptr;

TEST_F(HostedSessionTest, OtherProtocolVersionFailsTheGreetingAndSendsNothing)
{
    startSession(false, RemotePacket{PacketType::hello, QByteArrayLiteral("OSTRELDESK/2")});
    ASSERT_TRUE(spinUntil([&] { return m_closed; }, 5s));
    EXPECT_EQ(m_closedError, QStringLiteral("Remote authentication failed"));
    spinFor(300ms);
    EXPECT_TRUE(m_mainReceived->packets.empty());
    EXPECT_FALSE(m_hosted->isRunning());
}

TEST_F(HostedSessionTest, DirectVideoUsesTheBlockCodeOnlyOnceTheViewerTookItUp)
{
    startSession(false);
    ASSERT_TRUE(waitUntilRunning());
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::capabilities) == 1; }, 10s));
    const auto offer = std::find_if(m_mainReceived->packets.begin(), m_mainReceived->packets.end(),
                                    [](const RemotePacket &p) { return p.type == PacketType::capabilities; });
    ASSERT_NE(offer, m_mainReceived->packets.end());
    // Files (which a plain viewer looks for), the block code, smooth video and sound.
    EXPECT_EQ(offer->payload, QByteArray("\x01\x02\x03\x04", 4));

    const AesKey key{};
    auto unregisteredLink = [&] {
        return DirectMediaLink::createUnregistered(key, DirectPeerRole::host, QHostAddress::LocalHost, 9,
                                                   m_session.sessionId);
    };
    // No answer yet: the plain format, as for a viewer that never answers.
    const auto first = unregisteredLink();
    runTask(m_hosted->attachDirectMedia(first), 10s);
    EXPECT_EQ(first->repair(), MediaRepair::singleParity);

    // An answer naming only values the host does not know changes nothing; the block code
    // switches the attached link, and a link attached later starts with it.
    m_main.viewer->send(kCapabilityAnswerType, QByteArray("\x07", 1));
    m_main.viewer->send(PacketType::keepAlive);
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::keepAliveReply) == 1; }, 10s));
    EXPECT_EQ(first->repair(), MediaRepair::singleParity);
    m_main.viewer->send(kCapabilityAnswerType, QByteArray("\x02", 1));
    ASSERT_TRUE(spinUntil([&] { return first->repair() == MediaRepair::blockCode; }, 10s));
    // Without smooth video in the answer the plain pacing stays, with the forced profile.
    EXPECT_FALSE(m_hosted->isSmoothVideo());
    EXPECT_EQ(m_hosted->rateController(), nullptr);
    EXPECT_EQ(m_hosted->encoderBitrate(), kFluidProfile.bitrate);
    EXPECT_EQ(m_hosted->encoderQuality(), 0) << "the plain pacing's encoder spends its bit rate";
    const auto second = unregisteredLink();
    runTask(m_hosted->attachDirectMedia(second), 10s);
    EXPECT_EQ(second->repair(), MediaRepair::blockCode);
    EXPECT_TRUE(first->isClosed());
}

TEST_F(HostedSessionTest, PacingFollowsTheSessionClockAndTheAcknowledgements)
{
    // A screen that never stands still: pacing alone holds frames back.
    test::ChangingArea moving(s_display->name(), 0, 0, 8, 8);
    startSession(false);
    ASSERT_TRUE(waitUntilRunning());
    // The clock stands still: one frame, then every tick is too early.
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().tcpFrames == 1; }, 5s));
    // Ticks keep coming (however slowly a busy machine runs them) and each is skipped.
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().skipInterval >= 5; }, 10s));
    EXPECT_EQ(m_hosted->statistics().tcpFrames, 1u);
    EXPECT_EQ(m_hosted->framesInFlight(), 1);

    // Each frame interval of the high profile lets one more frame go, up to three in flight.
    for (int frame = 2; frame <= 3; ++frame) {
        m_clock.advance(kHighProfile.frameInterval());
        ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().tcpFrames == quint64(frame); }, 5s));
    }
    m_clock.advance(kHighProfile.frameInterval());
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().skipInFlight >= 3; }, 10s));
    EXPECT_EQ(m_hosted->statistics().tcpFrames, 3u);

    // The header carries the session clock's time of each frame.
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) == 3; }, 5s));
    const auto isVideo = [](const RemotePacket &p) { return p.type == PacketType::videoFrame; };
    const auto firstVideo = std::find_if(m_mainReceived->packets.begin(), m_mainReceived->packets.end(), isVideo);
    const auto header = decodeVideoFrame(firstVideo->payload)->header;
    EXPECT_EQ(header.width, 640u);
    EXPECT_EQ(header.captureTimeMicros, 1'700'000'000'000'000);

    // An acknowledgement 300 ms after the first frame: one slot frees, the profile drops to fluid
    // and the encoder is asked for its bit rate.
    m_clock.advance(300'000 - 3 * kHighProfile.frameInterval());
    m_main.viewer->send(PacketType::frameAcknowledgement);
    ASSERT_TRUE(spinUntil([&] { return m_hosted->framesInFlight() == 2; }, 5s));
    EXPECT_EQ(m_hosted->quality().currentProfile().mode, VideoQualityMode::fluid);
    EXPECT_EQ(m_hosted->encoderBitrate(), kFluidProfile.bitrate);
    spinFor(300ms);
    EXPECT_EQ(m_hosted->statistics().tcpFrames, 3u) << "fluid allows two in flight";
    m_main.viewer->send(PacketType::frameAcknowledgement);
    m_clock.advance(kFluidProfile.frameInterval());
    EXPECT_TRUE(spinUntil([&] { return m_hosted->statistics().tcpFrames == 4; }, 5s));
    EXPECT_TRUE(m_hosted->statisticsLine().startsWith(QStringLiteral("host captures=")));
}

TEST_F(HostedSessionTest, SmoothVideoPacesByDeadlinesAndTheRelayWindowOnceTakenUp)
{
    auto moving = std::make_unique<test::ChangingArea>(s_display->name(), 0, 0, 8, 8);
    startSession(false);
    ASSERT_TRUE(waitUntilRunning());
    // No answer yet: the plain pacing, one frame while the clock stands still.
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().tcpFrames == 1; }, 5s));
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().skipInterval >= 3; }, 10s));
    EXPECT_FALSE(m_hosted->isSmoothVideo());

    // The block code and smooth video together: both are taken; the first step has no deadline
    // to wait for.
    m_main.viewer->send(kCapabilityAnswerType, QByteArray("\x02\x03", 2));
    ASSERT_TRUE(spinUntil([&] { return m_hosted->isSmoothVideo(); }, 10s));
    EXPECT_EQ(m_hosted->encoderQuality(), HostedSession::kSmoothVideoQuality);
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().tcpFrames == 2; }, 5s));
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) == 2; }, 5s));
    std::vector<QByteArray> sent;
    for (const RemotePacket &packet : m_mainReceived->packets)
        if (packet.type == PacketType::videoFrame)
            sent.push_back(packet.payload);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(isKeyframeVideoPayload(sent[1])) << "the worker made a constant-quality encoder for it";
    const quint64 early = m_hosted->statistics().skipInterval;
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().skipInterval >= early + 3; }, 10s));
    EXPECT_EQ(m_hosted->statistics().tcpFrames, 2u) << "the clock stands still: the next deadline never comes";
    EXPECT_EQ(m_hosted->rateController(), nullptr) << "no direct link";

    // Each sixtieth of a second of session time lets one more frame go: twice the plain
    // high profile's rate, and more frames under way than its three.
    for (quint64 frame = 3; frame <= 8; ++frame) {
        m_clock.advance(SmoothVideoPacing::kFastestFrameInterval);
        ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().tcpFrames == frame; }, 5s)) << frame;
    }
    // Before any acknowledgement, a frame 250 ms under way holds the next ones back.
    m_clock.advance(SmoothVideoPacing::kInitialAgeLimit);
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().skipInFlight >= 3; }, 10s));
    EXPECT_EQ(m_hosted->statistics().tcpFrames, 8u);
    // Frames 2 to 8 (the first left under the plain pacing).
    for (int frame = 2; frame <= 8; ++frame)
        m_main.viewer->send(PacketType::frameAcknowledgement);
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) == 9; }, 5s));
    // From here on every frame is acknowledged as it arrives.
    m_main.viewer->send(PacketType::frameAcknowledgement);
    m_mainReceived->acknowledgeOn = m_main.viewer;
    ASSERT_TRUE(spinUntil([&] { return m_hosted->smoothPacing().framesInFlight() == 0; }, 5s));
    EXPECT_TRUE(m_hosted->smoothPacing().minimumRtt().has_value());

    // A screen that went still is sent once more, to sharpen it, once it has stood still for a
    // while; then nothing however much time passes; a keyframe request is answered.
    const quint64 sharpened = m_hosted->statistics().sharpened;
    moving.reset();
    // Steps that found nothing new, or the end of them: a screen still for a second, sharpened,
    // is no longer looked at until the display reports a change.
    const auto moreStillSteps = [&](quint64 steps) {
        const quint64 from = m_hosted->statistics().skipUnchanged;
        return spinUntil([&] {
            return m_hosted->statistics().skipUnchanged >= from + steps || m_hosted->isWaitingForChange();
        }, 20s);
    };
    m_clock.advance(1'000'000);
    ASSERT_TRUE(moreStillSteps(3));
    m_clock.advance(HostedSession::kSharpenAfterMicros);
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().sharpened == sharpened + 1; }, 10s));
    ASSERT_TRUE(moreStillSteps(3));
    const quint64 still = m_hosted->statistics().tcpFrames;
    m_clock.advance(1'000'000);
    ASSERT_TRUE(moreStillSteps(10));
    EXPECT_EQ(m_hosted->statistics().tcpFrames, still);
    EXPECT_EQ(m_hosted->statistics().sharpened, sharpened + 1);
    ASSERT_TRUE(spinUntil([&] { return m_hosted->smoothPacing().framesInFlight() == 0; }, 10s));
    // Sharpened and still for over a second: the steps have stopped; the request wakes them.
    ASSERT_TRUE(spinUntil([&] { return m_hosted->isWaitingForChange(); }, 20s)) << m_hosted->statisticsLine().toStdString();
    const int receivedStill = m_mainReceived->count(PacketType::videoFrame); // all: none is in flight
    m_main.viewer->send(PacketType::keyframeRequest);
    m_clock.advance(SmoothVideoPacing::kFastestFrameInterval);
    ASSERT_TRUE(spinUntil([&] { return m_hosted->statistics().tcpFrames == still + 1; }, 10s));
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) == receivedStill + 1; }, 10s));
    EXPECT_TRUE(isKeyframeVideoPayload(lastVideoPayload(*m_mainReceived))) << "the requested keyframe";
    EXPECT_TRUE(m_hosted->statisticsLine().startsWith(QStringLiteral("host captures=")));
}

TEST_F(HostedSessionTest, SmoothVideoKeepsUpWithAChangingScreen)
{
    test::ChangingArea moving(s_display->name(), 0, 0, 64, 64, 2ms);
    startSession(false, helloPacket(), {}, true);
    m_mainReceived->acknowledgeOn = m_main.viewer;
    ASSERT_TRUE(waitUntilRunning());
    m_main.viewer->send(kCapabilityAnswerType, QByteArray("\x03", 1));
    ASSERT_TRUE(spinUntil([&] { return m_hosted->isSmoothVideo(); }, 10s));
    // The plain pacing sends at most about 15 frames a second here; some second of constant
    // change must carry well more, however busy the machine is now and then.
    const auto busiestSecond = [&] {
        const auto &arrivals = m_mainReceived->videoArrivals;
        std::size_t best = 0;
        for (std::size_t first = 0, last = 0; last < arrivals.size(); ++last) {
            while (arrivals[last] - arrivals[first] >= 1s)
                ++first;
            best = std::max(best, last - first + 1);
        }
        return best;
    };
    EXPECT_TRUE(spinUntil([&] { return busiestSecond() > 25; }, 30s))
        << busiestSecond() << " " << m_hosted->statisticsLine().toStdString();
}

TEST_F(HostedSessionTest, ReceptionReportsSetTheDirectBitRateOnlyInSmoothVideo)
{
    startSession(false);
    ASSERT_TRUE(waitUntilRunning());
    const auto link = DirectMediaLink::createUnregistered(AesKey{}, DirectPeerRole::host, QHostAddress::LocalHost, 9,
                                                          m_session.sessionId);
    runTask(m_hosted->attachDirectMedia(link), 10s);
    VideoReceptionReport lossy;
    lossy.periodMicros = 250'000;
    lossy.framesReceived = 10;
    lossy.fragmentsReceived = 800;
    lossy.fragmentsLost = 200;
    lossy.bytesReceived = 100'000;
    lossy.delayMinMicros = 30'000;
    lossy.delayMaxMicros = 40'000;
    const auto roundTrip = [&](int replies) {
        m_main.viewer->send(PacketType::keepAlive);
        return spinUntil([&] { return m_mainReceived->count(PacketType::keepAliveReply) == replies; }, 10s);
    };

    // The plain pacing ignores reports: the direct link keeps the fluid profile's rate.
    m_main.viewer->send(kVideoReceptionReportType, encodeVideoReceptionReport(lossy));
    ASSERT_TRUE(roundTrip(1));
    EXPECT_EQ(m_hosted->encoderBitrate(), kFluidProfile.bitrate);
    EXPECT_EQ(link->burstAllowance(), DirectMediaLink::kFragmentsPerPause);

    // Smooth video: the controller replaces the fluid profile on the attached link, whose frames
    // now leave in one burst.
    m_main.viewer->send(kCapabilityAnswerType, QByteArray("\x03", 1));
    ASSERT_TRUE(spinUntil([&] { return m_hosted->rateController() != nullptr; }, 10s));
    EXPECT_EQ(m_hosted->encoderBitrate(), VideoRateController::kStartBitrate);
    EXPECT_EQ(m_hosted->rateController()->maximumBitrate(), VideoRateController::kMaximumDirectBitrate);
    EXPECT_GT(link->burstAllowance(), DirectMediaLink::kFragmentsPerPause);

    // A malformed report is dropped; a lossy one cuts the encoder's rate at once.
    m_main.viewer->send(kVideoReceptionReportType, encodeVideoReceptionReport(lossy).left(20));
    ASSERT_TRUE(roundTrip(2));
    EXPECT_EQ(m_hosted->encoderBitrate(), VideoRateController::kStartBitrate);
    EXPECT_TRUE(m_hosted->isRunning());
    m_main.viewer->send(kVideoReceptionReportType, encodeVideoReceptionReport(lossy));
    ASSERT_TRUE(spinUntil([&] {
        return m_hosted->rateController()->targetBitrate() <= VideoRateController::kStartBitrate * 0.85;
    }, 10s));
    // The encoder follows the controller (which may have halved the frame rate and budgets the
    // encoder per frame).
    EXPECT_EQ(m_hosted->encoderBitrate(), m_hosted->rateController()->encoderBitrate());

    // Leaving the direct path drops the controller; the relay's profile rate returns.
    m_main.viewer->send(PacketType::leaveDirectMedia);
    ASSERT_TRUE(spinUntil([&] { return !m_hosted->hasDirectMedia(); }, 10s));
    EXPECT_EQ(m_hosted->rateController(), nullptr);
    EXPECT_EQ(m_hosted->encoderBitrate(), m_hosted->quality().currentProfile().bitrate);
    EXPECT_EQ(m_hosted->smoothPacing().frameInterval(), SmoothVideoPacing::kFastestFrameInterval);

    // A link attached while smooth video is on bursts from the start.
    const auto next = DirectMediaLink::createUnregistered(AesKey{}, DirectPeerRole::host, QHostAddress::LocalHost, 9,
                                                          m_session.sessionId);
    runTask(m_hosted->attachDirectMedia(next), 10s);
    ASSERT_TRUE(m_hosted->hasDirectMedia());
    EXPECT_GT(next->burstAllowance(), DirectMediaLink::kFragmentsPerPause);
}

TEST_F(HostedSessionTest, StillScreenSendsNothingNewButKeyframesAndChangesGoOut)
{
    test::PatternWindow corner(s_display->name(), 620, 460, 20, 20, {0, 0, 0}, {});
    startSession(true);
    ASSERT_TRUE(waitUntilRunning());
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) == 1; }, 10s));
    // Ticks that found nothing new, or the end of them once the screen has stood still a second.
    const auto moreStillTicks = [&](quint64 ticks) {
        const quint64 from = m_hosted->statistics().skipUnchanged;
        return spinUntil([&] {
            return m_hosted->statistics().skipUnchanged >= from + ticks || m_hosted->isWaitingForChange();
        }, 20s);
    };
    // Time for many frames under any profile. Once the fixture's windows have finished painting
    // (their last paint may come after the first capture), nothing new goes out.
    m_clock.advance(1'000'000);
    ASSERT_TRUE(moreStillTicks(3));
    const HostVideoStatistics settled = m_hosted->statistics();
    ASSERT_TRUE(moreStillTicks(10));
    EXPECT_EQ(m_hosted->statistics().tcpFrames, settled.tcpFrames);
    EXPECT_EQ(m_hosted->statistics().captures, settled.captures) << "ticks with nothing new are no captures";
    EXPECT_EQ(m_hosted->statistics().skipInterval, settled.skipInterval) << "nor pacing skips";
    const int stillFrames = m_mainReceived->count(PacketType::videoFrame);
    // Acknowledged, so that the frames below are not held back as in flight.
    for (int frame = 0; frame < stillFrames; ++frame)
        m_main.viewer->send(PacketType::frameAcknowledgement);
    ASSERT_TRUE(spinUntil([&] { return m_hosted->framesInFlight() == 0; }, 10s));

    // The viewer's keyframe request is answered although nothing changed.
    m_control.viewer->send(PacketType::keyframeRequest);
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) == stillFrames + 1; }, 10s));
    m_clock.advance(1'000'000);
    ASSERT_TRUE(moreStillTicks(10));
    EXPECT_EQ(m_mainReceived->count(PacketType::videoFrame), stillFrames + 1);

    // A change in one corner goes out at once and shows there.
    corner.fill({0, 0, 20, 20, {250, 250, 250}});
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) == stillFrames + 2; }, 10s));
    std::vector<QByteArray> units;
    for (const RemotePacket &packet : m_mainReceived->packets)
        if (packet.type == PacketType::videoFrame)
            units.push_back(decodeVideoFrame(packet.payload)->accessUnit);
    EXPECT_TRUE(isKeyframeAccessUnit(units[0]));
    EXPECT_TRUE(isKeyframeAccessUnit(units[std::size_t(stillFrames)])) << "the requested keyframe";
    const std::int64_t decoder = m_core->videoDecoderCreateWithHeader(units[0], 640, 480, 60);
    ASSERT_NE(decoder, 0);
    std::optional<CapturedFrame> last;
    for (const QByteArray &unit : units)
        last = m_core->videoDecoderDecode(decoder, unit);
    m_core->videoDecoderDestroy(decoder);
    ASSERT_TRUE(last);
    const auto *cornerPixel = reinterpret_cast<const quint8 *>(last->rgba.constData()) + (470 * 640 + 630) * 4;
    EXPECT_GT(cornerPixel[0], 220);
    EXPECT_GT(cornerPixel[1], 220);
    EXPECT_GT(cornerPixel[2], 220);
}

// The last picture the viewer holds, decoded from every frame it received.
std::optional<CapturedFrame> lastPicture(NativeDesktopCore &core, const Received &received, int width, int height)
{
    std::vector<QByteArray> units;
    for (const RemotePacket &packet : received.packets)
        if (packet.type == PacketType::videoFrame)
            units.push_back(decodeVideoFrame(packet.payload)->accessUnit);
    if (units.empty())
        return std::nullopt;
    const std::int64_t decoder = core.videoDecoderCreateWithHeader(units[0], std::uint32_t(width), std::uint32_t(height), 60);
    if (decoder == 0)
        return std::nullopt;
    std::optional<CapturedFrame> last;
    for (const QByteArray &unit : units)
        if (auto picture = core.videoDecoderDecode(decoder, unit))
            last = CapturedFrame{QByteArray(picture->rgba.constData(), picture->rgba.size()), picture->width,
                                 picture->height};
    core.videoDecoderDestroy(decoder);
    return last;
}

// On the session's real clock, as a host runs: once the screen has stood still for a second
// the capture timer stops and the session waits for the display to report a change. Drawing
// then still reaches the viewer, as does an answer to its keyframe request, and the wait
// resumes after each.
TEST_F(HostedSessionTest, StillScreenWaitsForTheDisplayAndWakesForDrawingAndKeyframes)
{
    test::PatternWindow square(s_display->name(), 100, 100, 40, 40, {10, 10, 10}, {});
    startSession(true, helloPacket(), {}, true);
    m_mainReceived->acknowledgeOn = m_main.viewer;
    ASSERT_TRUE(waitUntilRunning());
    const auto waitingAgain = [&](quint64 waitsBefore) {
        return spinUntil([&] {
            return m_hosted->isWaitingForChange() && m_hosted->statistics().stillWaits > waitsBefore;
        }, 20s);
    };
    // Frames sent are frames received once none is on its way.
    const auto allReceived = [&] {
        return spinUntil([&] {
            return m_mainReceived->count(PacketType::videoFrame) == int(m_hosted->statistics().tcpFrames);
        }, 10s);
    };
    ASSERT_TRUE(waitingAgain(0)) << m_hosted->statisticsLine().toStdString();
    ASSERT_TRUE(allReceived());
    const int framesWhileStill = m_mainReceived->count(PacketType::videoFrame);
    ASSERT_GE(framesWhileStill, 1);
    const auto squareColour = [&]() -> std::array<int, 3> {
        const std::optional<CapturedFrame> picture = lastPicture(*m_core, *m_mainReceived, 640, 480);
        if (!picture || picture->width != 640 || picture->height != 480)
            return {-1, -1, -1};
        const auto *pixel = reinterpret_cast<const quint8 *>(picture->rgba.constData()) + (120 * 640 + 120) * 4;
        return {pixel[0], pixel[1], pixel[2]};
    };
    const std::array<int, 3> dark = squareColour();
    ASSERT_LT(dark[0], 40);

    // Only the display's report can end this wait: the viewer sends nothing but acknowledgements.
    quint64 waits = m_hosted->statistics().stillWaits;
    square.fill({0, 0, 40, 40, {240, 30, 30}});
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) > framesWhileStill; }, 10s));
    ASSERT_TRUE(spinUntil([&] { return squareColour()[0] > 200; }, 10s)) << "the viewer's picture shows the drawing";
    const std::array<int, 3> red = squareColour();
    EXPECT_LT(red[1], 80);
    EXPECT_LT(red[2], 80);

    ASSERT_TRUE(waitingAgain(waits));
    ASSERT_TRUE(allReceived());
    waits = m_hosted->statistics().stillWaits;
    const int framesBeforeRequest = m_mainReceived->count(PacketType::videoFrame);
    m_control.viewer->send(PacketType::keyframeRequest);
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::videoFrame) == framesBeforeRequest + 1; }, 10s));
    EXPECT_TRUE(isKeyframeVideoPayload(lastVideoPayload(*m_mainReceived))) << "the requested keyframe";
    ASSERT_TRUE(waitingAgain(waits)) << "the keyframe sent, the screen is still again";
    EXPECT_EQ(int(m_hosted->statistics().tcpFrames), framesBeforeRequest + 1);

    // Every wait watches the display anew, not only the first.
    square.fill({0, 0, 40, 40, {30, 30, 240}});
    ASSERT_TRUE(spinUntil([&] { return squareColour()[2] > 200; }, 10s)) << "the viewer's picture shows the drawing";
    EXPECT_LT(squareColour()[0], 80);
}

TEST_F(HostedSessionTest, InputKeepsHeldSetsAndReleasesThem)
{
    startSession(false);
    ASSERT_TRUE(waitUntilRunning());
    const auto send = [&](quint8 type, const QByteArray &payload) { m_main.viewer->send(type, payload); };
    send(PacketType::pointerPosition, encodePointerPosition({32767, 32767}));
    send(PacketType::pointerPosition, QByteArray(5, '\x7f')); // five bytes: ignored
    send(PacketType::mouseButton, encodeMouseButton({kPrimaryButton, true}));
    send(PacketType::mouseButton, encodeMouseButton({kPrimaryButton, true}));
    send(PacketType::mouseButton, encodeMouseButton({kMiddleButton, false})); // not down: nothing
    send(PacketType::key, encodeKey({0x41, KeyAction::down}));
    send(PacketType::key, encodeKey({0x42, KeyAction::repeat}));
    send(PacketType::key, QByteArray("\x00\x43\x03", 3)); // action 3: dropped
    send(PacketType::selectDisplay, encodeSelectDisplay(9));
    ASSERT_TRUE(spinUntil([&] { return !m_hosted->pressedKeys().empty(); }, 5s));
    spinFor(200ms);
    EXPECT_EQ(m_hosted->pressedButtons(), std::set<quint8>{0});
    EXPECT_EQ(m_hosted->pressedKeys(), std::set<quint16>{0x41});
    EXPECT_EQ(m_hosted->selectedDisplay(), 0);

    using Type = test::RecordedEvent::Type;
    const auto countOf = [](const std::vector<test::RecordedEvent> &events, Type type) {
        return std::count_if(events.begin(), events.end(), [&](const auto &e) { return e.type == type; });
    };
    // Read while the event loop runs: the viewer's sends go out from it.
    const auto recorded = [&](auto predicate) { return spinUntil([&] { return predicate(s_recorder->events()); }, 5s); };
    EXPECT_TRUE(recorded([&](const auto &events) {
        return countOf(events, Type::Motion) >= 1 && countOf(events, Type::ButtonDown) == 1 &&
               countOf(events, Type::KeyDown) >= 2;
    }));

    send(PacketType::releaseAllInput, {});
    ASSERT_TRUE(spinUntil([&] { return m_hosted->pressedButtons().empty() && m_hosted->pressedKeys().empty(); }, 5s));
    EXPECT_TRUE(recorded([&](const auto &events) {
        return countOf(events, Type::ButtonUp) == 1 && countOf(events, Type::KeyUp) >= 2;
    }));
    EXPECT_TRUE(m_hosted->isRunning());
}

TEST_F(HostedSessionTest, TextThatIsNotUtf8EndsTheSessionWithAnError)
{
    startSession(false);
    ASSERT_TRUE(waitUntilRunning());
    m_main.viewer->send(PacketType::textInput, QByteArray("\xff\xfe", 2));
    ASSERT_TRUE(spinUntil([&] { return m_closed; }, 5s));
    EXPECT_EQ(m_closedError, QStringLiteral("Text input is not valid UTF-8"));
}

TEST_F(HostedSessionTest, ClipboardTravelsBothWaysWithoutEcho)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(QString(kMaximumClipboardLength + 1, QLatin1Char('x')));
    startSession(false);
    ASSERT_TRUE(waitUntilRunning());
    spinFor(1200ms);
    EXPECT_EQ(m_mainReceived->count(PacketType::clipboardText), 0) << "a text above the limit is not sent";

    clipboard->setText(QString::fromUtf8("texto del anfitrión"));
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(PacketType::clipboardText) == 1; }, 3s));

    m_main.viewer->send(PacketType::clipboardText, QByteArray(kMaximumClipboardLength + 1, 'y'));
    m_main.viewer->send(PacketType::clipboardText, *encodeClipboardText(QString::fromUtf8("del visor ✓")));
    ASSERT_TRUE(spinUntil([&] { return clipboard->text() == QString::fromUtf8("del visor ✓"); }, 3s));
    spinFor(2000ms);
    EXPECT_EQ(m_mainReceived->count(PacketType::clipboardText), 1) << "the viewer's text was sent back";
}

TEST_F(HostedSessionTest, ControlLaneAnswersPingsAndEitherLaneEndsTheSession)
{
    startSession(true);
    ASSERT_TRUE(waitUntilRunning());
    ASSERT_TRUE(spinUntil([&] { return m_controlReceived->count(PacketType::helloReply) == 1; }, 5s));
    m_control.viewer->send(PacketType::keepAlive);
    ASSERT_TRUE(spinUntil([&] { return m_controlReceived->count(PacketType::keepAliveReply) == 1; }, 5s));
    EXPECT_EQ(m_mainReceived->count(PacketType::keepAliveReply), 0);
    // A control packet on the media lane is not acted on when a control lane exists.
    m_main.viewer->send(PacketType::keepAlive);
    spinFor(300ms);
    EXPECT_EQ(m_mainReceived->count(PacketType::keepAliveReply), 0);

    m_main.viewer->send(PacketType::endOfSession);
    ASSERT_TRUE(spinUntil([&] { return m_closed; }, 5s));
    EXPECT_TRUE(m_closedError.isEmpty()) << m_closedError.toStdString();
    EXPECT_FALSE(m_hosted->isRunning());
    EXPECT_TRUE(spinUntil([&] { return m_mainReceived->ended && m_controlReceived->ended; }, 5s));
    runTask(m_hosted->stop(true), 5s); // a second stop only releases input
    EXPECT_FALSE(m_hosted->hasCaptureWorker());
}

TEST_F(HostedSessionTest, StopWithNoticeTellsTheViewerOnTheControlLane)
{
    startSession(true);
    ASSERT_TRUE(waitUntilRunning());
    runTask(m_hosted->stop(true), 5s);
    EXPECT_TRUE(spinUntil([&] { return m_controlReceived->count(PacketType::endOfSession) == 1; }, 5s));
    EXPECT_EQ(m_mainReceived->count(PacketType::endOfSession), 0);
    ASSERT_TRUE(spinUntil([&] { return m_closed; }, 5s)) << "start reports the end";
}

TEST_F(HostedSessionTest, KeepAlivesHoldTheSessionAndSilencePastTheLimitEndsIt)
{
    HostedSessionOptions options;
    options.viewerSilenceLimit = 3s;
    startSession(true, helloPacket(), options);
    ASSERT_TRUE(waitUntilRunning());
    // Keep-alives every 300 ms hold the session for twice the limit.
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 6000) {
        m_control.viewer->send(PacketType::keepAlive);
        spinFor(300ms);
    }
    EXPECT_TRUE(m_hosted->isRunning());
    EXPECT_FALSE(m_closed);

    // Then nothing more: the session ends by itself, no sooner than the limit allows.
    QElapsedTimer silent;
    silent.start();
    ASSERT_TRUE(spinUntil([&] { return m_closed; }, 30s));
    EXPECT_GE(silent.elapsed(), 2500);
    EXPECT_EQ(m_closedError, QStringLiteral("No packet from the viewer for 3000 ms"));
    EXPECT_FALSE(m_hosted->isRunning());
    EXPECT_TRUE(spinUntil([&] { return m_controlReceived->ended && m_mainReceived->ended; }, 10s));
}


// ---- Sound -------------------------------------------------------------------------------------

// Sound runs against a private PulseAudio server whose only output plays a tone.
class HostedSessionSoundTest : public HostedSessionTest {
protected:
    HostedSessionOptions soundOptions()
    {
        HostedSessionOptions options;
        options.soundCapture = [this](SoundCapture::PacketHandler handler) {
            ++m_capturesMade;
            return createSoundCapture(std::move(handler), m_pulse.server());
        };
        return options;
    }
    std::vector<quint64> soundTimes() const
    {
        std::vector<quint64> times;
        for (const RemotePacket &p : m_mainReceived->packets)
            if (p.type == kSoundPacketType) {
                const auto sound = decodeSoundPacket(p.payload);
                EXPECT_TRUE(sound);
                if (sound)
                    times.push_back(sound->captureTimeMicros);
            }
        return times;
    }
    static quint64 wallMicros() { return quint64(QDateTime::currentMSecsSinceEpoch()) * 1000; }

    test::PulseServerProcess m_pulse;
    int m_capturesMade = 0;
};

// A viewer that does not name sound in its answer never gets a type 16, however long the
// desktop plays, and the host does not even open a capture.
TEST_F(HostedSessionSoundTest, PlainViewerGetsNoSound)
{
    const auto tone = m_pulse.playTone(440, 60);
    ASSERT_TRUE(spinUntil([&] { return m_pulse.sinkRunning(); }, 20s));
    startSession(true, helloPacket(), soundOptions());
    ASSERT_TRUE(waitUntilRunning());
    m_main.viewer->send(kCapabilityAnswerType, QByteArray("\x02\x03", 2));
    ASSERT_TRUE(spinUntil([&] { return m_hosted->isSmoothVideo(); }, 10s));
    // A switch from a viewer that never agreed on sound turns nothing on.
    m_control.viewer->send(kSoundSwitchType, QByteArray("\x01", 1));
    spinFor(1500ms);
    EXPECT_FALSE(m_hosted->isSoundAgreed());
    EXPECT_EQ(m_capturesMade, 0);
    EXPECT_EQ(m_mainReceived->count(kSoundPacketType), 0);
}

// Once taken up, the desktop's sound goes out as type 16 from the agreement on; the viewer's
// switch stops it (nothing captured after the switch arrived is sent) and starts it again.
// Malformed switches change nothing.
TEST_F(HostedSessionSoundTest, SoundFollowsTheAgreementAndTheViewersSwitch)
{
    const auto tone = m_pulse.playTone(440, 120);
    ASSERT_TRUE(spinUntil([&] { return m_pulse.sinkRunning(); }, 20s));
    startSession(true, helloPacket(), soundOptions());
    ASSERT_TRUE(waitUntilRunning());
    m_main.viewer->send(kCapabilityAnswerType, QByteArray("\x04", 1));
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(kSoundPacketType) >= 10; }, 30s));
    EXPECT_TRUE(m_hosted->isSoundAgreed());
    EXPECT_EQ(m_capturesMade, 1);
    EXPECT_GE(m_hosted->soundStatistics().relayPackets, 10u);
    EXPECT_EQ(soundTimes().size(), std::size_t(m_mainReceived->count(kSoundPacketType)));

    for (const QByteArray &malformed : {QByteArray(), QByteArray("\x02", 1), QByteArray("\x00\x00", 2)})
        m_control.viewer->send(kSoundSwitchType, malformed);
    m_control.viewer->send(kSoundSwitchType, QByteArray("\x00", 1));
    ASSERT_TRUE(spinUntil([&] { return !m_hosted->isSoundWanted(); }, 10s));
    const quint64 off = wallMicros();
    spinFor(1000ms);
    const std::vector<quint64> afterOff = soundTimes();
    for (const quint64 time : afterOff)
        EXPECT_LT(time, off) << "a packet captured after the switch went off was sent";
    const std::size_t silent = afterOff.size();
    spinFor(500ms);
    EXPECT_EQ(soundTimes().size(), silent);

    m_control.viewer->send(kSoundSwitchType, QByteArray("\x01", 1));
    ASSERT_TRUE(spinUntil([&] { return soundTimes().size() >= silent + 10; }, 30s));
    EXPECT_GT(soundTimes().back(), off);
    EXPECT_EQ(m_capturesMade, 1) << "one capture for the session, switched rather than remade";
}

// The switch and the answer travel on different lanes: a viewer that starts muted may have its
// 0 arrive before its answer. The capture is made, but nothing is sent until the viewer says 1.
TEST_F(HostedSessionSoundTest, ASwitchThatOvertookTheAnswerHolds)
{
    const auto tone = m_pulse.playTone(440, 120);
    ASSERT_TRUE(spinUntil([&] { return m_pulse.sinkRunning(); }, 20s));
    startSession(true, helloPacket(), soundOptions());
    ASSERT_TRUE(waitUntilRunning());
    m_control.viewer->send(kSoundSwitchType, QByteArray("\x00", 1));
    ASSERT_TRUE(spinUntil([&] { return !m_hosted->isSoundWanted(); }, 10s));
    m_main.viewer->send(kCapabilityAnswerType, QByteArray("\x04", 1));
    ASSERT_TRUE(spinUntil([&] { return m_hosted->isSoundAgreed() && m_capturesMade == 1; }, 10s));
    spinFor(1500ms);
    EXPECT_EQ(m_mainReceived->count(kSoundPacketType), 0);

    m_control.viewer->send(kSoundSwitchType, QByteArray("\x01", 1));
    ASSERT_TRUE(spinUntil([&] { return m_mainReceived->count(kSoundPacketType) >= 5; }, 30s));
}

} // namespace
} // namespace ostrel