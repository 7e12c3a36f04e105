// The direct path's rate controller, fed with reception reports at explicit times.

#include "host/video_rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

constexpr qint64 kMs = 1000;
constexpr qint64 kPeriod = 250 * kMs;
constexpr qint64 kStart = 1'700'000'000'000'000;

// A report of one 250 ms period. `arrivedShare` is the video that arrived as a share of
// `target`; the datagram bytes carry the controller's assumed repair overhead on top.
struct Probe {
    double loss = 0.0;
    qint64 delayAbove = 0; // minimum delay above the clean reports' (microseconds)
    qint64 spread = 8 * kMs;
    double arrivedShare = 1.0;
};

VideoReceptionReport reportFor(qint64 target, const Probe &probe, int framesPerSecond = 60)
{
    const qint64 lost = std::llround(1000 * probe.loss);
    VideoReceptionReport report;
    report.periodMicros = quint32(kPeriod);
    report.framesReceived = quint32(framesPerSecond * kPeriod / 1'000'000);
    report.framesPresented = report.framesReceived;
    report.fragmentsLost = quint32(lost);
    report.fragmentsReceived = quint32(1000 - lost);
    report.bytesReceived = quint32(double(target) * probe.arrivedShare * (1 + VideoRateController::kRepairOverhead) /
                                   8.0 * double(kPeriod) / 1e6);
    report.delayMinMicros = 40 * kMs + probe.delayAbove;
    report.delayMaxMicros = report.delayMinMicros + probe.spread;
    return report;
}

// Feeds reports every 250 ms from the start. By default the ceiling leaves room to raise above the
// starting rate (the direct path's own ceiling is where it starts).
class Feeder {
public:
    explicit Feeder(qint64 maximum = 4 * VideoRateController::kStartBitrate) : controller(maximum, kStart) {}
    RateDecision feed(const Probe &probe = {})
    {
        now += kPeriod;
        return controller.onReport(reportFor(controller.targetBitrate(), probe, controller.framesPerSecond()), now);
    }
    VideoRateController controller;
    qint64 now = kStart;
};

struct ReactionCase {
    const char *name;
    std::vector<Probe> probes; // after four clean reports
    RateDecision decision;     // of the last probe
    double targetRatio;        // the target after the probes over the one before them
};

void PrintTo(const ReactionCase &c, std::ostream *os) { *os << c.name; }

class RateReactionTest : public ::testing::TestWithParam<ReactionCase> {};

TEST_P(RateReactionTest, ReactsToLossAndDelay)
{
    Feeder feeder;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(feeder.feed(), RateDecision::raise);
    const double before = double(feeder.controller.targetBitrate());
    RateDecision last = RateDecision::hold;
    for (const Probe &probe : GetParam().probes)
        last = feeder.feed(probe);
    EXPECT_EQ(last, GetParam().decision);
    EXPECT_NEAR(double(feeder.controller.targetBitrate()) / before, GetParam().targetRatio, 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateReactionTest,
    ::testing::Values(
        ReactionCase{"lowLossRaises", {{.loss = 0.01}}, RateDecision::raise, 1.06},
        ReactionCase{"smallDelayWobbleRaises", {{.delayAbove = 4 * kMs}}, RateDecision::raise, 1.06},
        ReactionCase{"moderateLossHolds", {{.loss = 0.03}}, RateDecision::hold, 1.0},
        ReactionCase{"stillScreenHolds", {{.arrivedShare = 0.2}}, RateDecision::hold, 1.0},
        ReactionCase{"fivePercentLossCuts", {{.loss = 0.05}}, RateDecision::cut, 0.85},
        ReactionCase{"cutFollowsWhatArrived", {{.loss = 0.1, .arrivedShare = 0.6}}, RateDecision::cut, 0.51},
        ReactionCase{"cutIsAtMostHalf", {{.loss = 0.3, .arrivedShare = 0.1}}, RateDecision::cut, 0.5},
        ReactionCase{"minimumDelayUpCuts", {{.delayAbove = 30 * kMs}}, RateDecision::cut, 0.85},
        ReactionCase{"minimumDelayRisingCuts", {{.delayAbove = 6 * kMs}, {.delayAbove = 18 * kMs}}, RateDecision::cut,
                     1.06 * 0.85},
        ReactionCase{"oneWideSpreadHolds", {{.spread = 80 * kMs}}, RateDecision::hold, 1.0},
        ReactionCase{"spreadGrowingCuts", {{.spread = 80 * kMs}, {.spread = 90 * kMs}}, RateDecision::cut, 0.85},
        // Reports about frames sent before a cut do not cut again, and raising waits a second.
        ReactionCase{"cutsAreSpaced", {{.loss = 0.1}, {.loss = 0.1}, {}, {}, {.loss = 0.1}}, RateDecision::cut,
                     0.85 * 0.85},
        ReactionCase{"raisesWaitAfterACut", {{.loss = 0.1}, {}, {}, {}, {}}, RateDecision::raise, 0.85 * 1.06}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VideoRateControllerTest, SilenceCutsOncePerSecondOnceReportsCame)
{
    VideoRateController controller(VideoRateController::kMaximumDirectBitrate, kStart);
    const qint64 start = controller.targetBitrate();
    const qint64 t = kStart + 5000 * kMs;
    EXPECT_FALSE(controller.onSilence(t)) << "no report yet: the viewer's side is not up";
    controller.onReport(reportFor(start, {.arrivedShare = 0.1}), t);
    ASSERT_EQ(controller.targetBitrate(), start);
    EXPECT_FALSE(controller.onSilence(t + 999 * kMs));
    EXPECT_TRUE(controller.onSilence(t + 1000 * kMs));
    EXPECT_EQ(controller.targetBitrate(), qint64(start * 0.7));
    EXPECT_FALSE(controller.onSilence(t + 1500 * kMs));
    EXPECT_TRUE(controller.onSilence(t + 2000 * kMs));
    // A report ends the silence.
    controller.onReport(reportFor(controller.targetBitrate(), {}), t + 2100 * kMs);
    EXPECT_FALSE(controller.onSilence(t + 3000 * kMs));
}

TEST(VideoRateControllerTest, StaysUnderTheRelayLimitAndTheDirectMaximum)
{
    const qint64 relayed = VideoRateController::relayedCeiling();
    EXPECT_LT(double(relayed) * (1 + VideoRateController::kRepairOverhead), 8.0 * (8 << 20));
    EXPECT_GT(relayed, 30'000'000);
    for (const qint64 maximum : {relayed, VideoRateController::kMaximumDirectBitrate}) {
        Feeder feeder(maximum);
        for (int i = 0; i < 200; ++i)
            feeder.feed();
        EXPECT_EQ(feeder.controller.targetBitrate(), maximum);
        EXPECT_EQ(feeder.controller.encoderBitrate(), maximum) << "the last step onto the ceiling is taken";
    }
    // The link moving onto a relay with a lower limit brings the target down at once.
    const qint64 smallRelay = VideoRateController::relayedCeiling(1ull << 20);
    ASSERT_LT(smallRelay, VideoRateController::kMaximumDirectBitrate);
    Feeder feeder;
    for (int i = 0; i < 200; ++i)
        feeder.feed();
    feeder.controller.setMaximumBitrate(smallRelay);
    EXPECT_EQ(feeder.controller.targetBitrate(), smallRelay);
    EXPECT_EQ(feeder.controller.encoderBitrate(), smallRelay);
}

// Under the product's own ceilings as well as under a roomy one: a frame rate lowered by loss
// comes back (a headroom beyond the ceiling would keep it down for good).
class FrameRateRecoveryTest : public ::testing::TestWithParam<qint64> {};

TEST_P(FrameRateRecoveryTest, LowersTheFrameRateBeforeTheQualityAndRaisesItBack)
{
    Feeder feeder(GetParam());
    const VideoRateController &rate = feeder.controller;
    int fps = rate.framesPerSecond();
    ASSERT_EQ(fps, 60);
    std::vector<int> seen{fps};
    // Heavy loss for a while: each spaced cut takes 15 %.
    for (int i = 0; i < 60; ++i) {
        feeder.feed({.loss = 0.2});
        if (rate.framesPerSecond() != fps) {
            EXPECT_EQ(rate.framesPerSecond(), fps / 2);
            fps = rate.framesPerSecond();
            seen.push_back(fps);
        }
        if (fps > 15)
            EXPECT_GE(rate.targetBitrate() / fps, VideoRateController::kMinimumBitsPerFrame) << "at step " << i;
        // The encoder's per-frame budget is the target's.
        EXPECT_NEAR(double(rate.encoderBitrate()) * fps / 60, double(rate.targetBitrate()),
                    0.25 * double(rate.targetBitrate()));
    }
    EXPECT_EQ(seen, (std::vector<int>{60, 30, 15}));
    EXPECT_EQ(rate.targetBitrate(), VideoRateController::kMinimumBitrate);

    // The link recovers: the frame rate comes back once the target carries it with room.
    for (int i = 0; i < 200 && rate.framesPerSecond() < 60; ++i) {
        const int before = rate.framesPerSecond();
        feeder.feed();
        if (rate.framesPerSecond() != before) {
            EXPECT_EQ(rate.framesPerSecond(), before * 2);
            EXPECT_GE(double(rate.targetBitrate()) / rate.framesPerSecond(),
                      VideoRateController::kMinimumBitsPerFrame * VideoRateController::kFrameRateRaiseHeadroom);
        }
    }
    EXPECT_EQ(rate.framesPerSecond(), 60);
}

INSTANTIATE_TEST_SUITE_P(Ceilings, FrameRateRecoveryTest,
                         ::testing::Values(4 * VideoRateController::kStartBitrate,
                                           VideoRateController::kMaximumDirectBitrate,
                                           VideoRateController::relayedCeiling()));

// A moving picture at the encoder's constant quality takes far less than the target. Its frame
// rate stays where a lower target still leaves room for its frames, and comes back where the
// picture never fills the link enough for the target to be raised.
TEST(VideoRateControllerTest, APictureThatTakesLittleKeepsItsFrameRateOrGetsItBackWithoutRaises)
{
    // `videoBitrate` of video over the period, at the controller's frame rate.
    const auto pictureReport = [](double videoBitrate, double loss, int framesPerSecond) {
        VideoReceptionReport report = reportFor(0, {.loss = loss}, framesPerSecond);
        report.bytesReceived =
            quint32(videoBitrate * (1 + VideoRateController::kRepairOverhead) / 8.0 * double(kPeriod) / 1e6);
        return report;
    };
    {
        constexpr qint64 kCeiling = VideoRateController::kMaximumDirectBitrate;
        VideoRateController rate(kCeiling, kStart);
        qint64 now = kStart;
        // Two spaced cuts, each to half: a quarter of the ceiling, a frame's budget under the
        // floor but above what the picture's frames take (3/16 of the ceiling a second).
        for (int i = 0; i < 3; ++i) {
            now += kPeriod;
            rate.onReport(pictureReport(double(kCeiling) * 3 / 16, 0.2, rate.framesPerSecond()), now);
        }
        EXPECT_EQ(rate.targetBitrate(), kCeiling / 4);
        EXPECT_LT(rate.targetBitrate() / 60, VideoRateController::kMinimumBitsPerFrame);
        EXPECT_EQ(rate.framesPerSecond(), 60);
    }
    {
        VideoRateController rate(VideoRateController::kMaximumDirectBitrate, kStart);
        qint64 now = kStart + kPeriod;
        rate.onReport(pictureReport(400'000, 0.0, 60), now);
        // Reports stop: cuts that know nothing of the frames take the rate down to 15 per second.
        for (int i = 0; i < 5; ++i) {
            now += VideoRateController::kReportSilence;
            ASSERT_TRUE(rate.onSilence(now));
        }
        ASSERT_EQ(rate.framesPerSecond(), 15);
        const qint64 target = rate.targetBitrate();
        // Clean reports again, the picture filling less than a third of the target.
        for (int i = 0; i < 12; ++i) {
            now += kPeriod;
            EXPECT_EQ(rate.onReport(pictureReport(400'000, 0.0, rate.framesPerSecond()), now), RateDecision::hold);
        }
        EXPECT_EQ(rate.framesPerSecond(), 60);
        EXPECT_EQ(rate.targetBitrate(), target);
        EXPECT_EQ(rate.encoderBitrate(), target) << "the encoder's budget a frame follows the frame rate";
    }
}

TEST(VideoRateControllerTest, EncoderMovesInStepsOnly)
{
    // A ceiling well above where twelve raises lead, so that no step is the last one onto it.
    Feeder feeder(4 * VideoRateController::kStartBitrate);
    const VideoRateController &rate = feeder.controller;
    const qint64 first = rate.encoderBitrate();
    EXPECT_EQ(first, VideoRateController::kStartBitrate);
    std::vector<qint64> applied{first};
    for (int i = 0; i < 12; ++i) {
        feeder.feed();
        if (rate.encoderBitrate() != applied.back())
            applied.push_back(rate.encoderBitrate());
    }
    // Twelve raises of 6 % (about ×2) in at most four steps of 20 % or more.
    ASSERT_GE(applied.size(), 3u);
    ASSERT_LE(applied.size(), 5u);
    for (std::size_t i = 1; i < applied.size(); ++i)
        EXPECT_GE(double(applied[i]), 1.2 * double(applied[i - 1]));
    // A cut goes to the encoder at once.
    feeder.feed({.loss = 0.1});
    EXPECT_EQ(rate.encoderBitrate(), rate.targetBitrate());
}

TEST(VideoRateControllerTest, LastingDelayStepBecomesTheNewBaseline)
{
    Feeder feeder;
    for (int i = 0; i < 8; ++i)
        feeder.feed();
    // The viewer's clock is stepped 50 ms on: a cut at once, then the stable minimum is taken as
    // the base, and raising resumes.
    EXPECT_EQ(feeder.feed({.delayAbove = 50 * kMs}), RateDecision::cut);
    RateDecision last = RateDecision::cut;
    for (int i = 0; i < 16; ++i)
        last = feeder.feed({.delayAbove = 50 * kMs});
    EXPECT_EQ(last, RateDecision::raise);
    EXPECT_GE(feeder.controller.targetBitrate(), VideoRateController::kStartBitrate / 2);
}

TEST(VideoRateControllerTest, ClockSteppedBackDoesNotFreezeTheController)
{
    Feeder feeder;
    feeder.feed({.loss = 0.1});
    // The session clock (a wall clock) goes back ten seconds; loss still cuts within a second.
    feeder.now -= 10'000'000;
    int cuts = 0;
    for (int i = 0; i < 4; ++i)
        cuts += feeder.feed({.loss = 0.1}) == RateDecision::cut;
    EXPECT_GE(cuts, 1);
    EXPECT_TRUE(feeder.controller.onSilence(feeder.now + 1'000'000)) << "silence is measured on the new time";
}

} // namespace
} // namespace ostrel
