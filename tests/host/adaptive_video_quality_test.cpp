// Capture pacing and profile choice, driven by explicit times: no test here sleeps.

#include "host/adaptive_video_quality.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

constexpr qint64 kMs = 1000;

TEST(VideoStreamProfileTest, FrameIntervalsTruncate)
{
    EXPECT_EQ(kFluidProfile.frameInterval(), 66'666);
    EXPECT_EQ(kBalancedProfile.frameInterval(), 41'666);
    EXPECT_EQ(kHighProfile.frameInterval(), 33'333);
}

// A sequence of acknowledgement round trips and the smoothed value and profile after each.
struct RttCase {
    const char *name;
    std::vector<qint64> samplesMs;
    double smoothedMs;
    VideoQualityMode mode;
};

class RoundTripProfileTest : public ::testing::TestWithParam<RttCase> {};

TEST_P(RoundTripProfileTest, SmoothedRoundTripPicksTheProfile)
{
    AdaptiveVideoQuality quality;
    qint64 now = 1'700'000'000'000'000;
    for (qint64 sample : GetParam().samplesMs) {
        quality.frameSent(now);
        now += sample * kMs + 999; // the part below a millisecond is dropped
        quality.frameAcknowledged(now);
    }
    ASSERT_TRUE(quality.smoothedRttMs());
    EXPECT_NEAR(*quality.smoothedRttMs(), GetParam().smoothedMs, 1e-9);
    EXPECT_EQ(quality.currentProfile().mode, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTripProfileTest,
    ::testing::Values(RttCase{"first300GoesFluidAtOnce", {300}, 300.0, VideoQualityMode::fluid},
                      RttCase{"smoothingMovesHighToBalanced", {100, 160}, 118.0, VideoQualityMode::balanced},
                      RttCase{"justBelowBalanced", {114}, 114.0, VideoQualityMode::high},
                      RttCase{"balancedFrom115", {115}, 115.0, VideoQualityMode::balanced},
                      RttCase{"balancedBelow250", {249}, 249.0, VideoQualityMode::balanced},
                      RttCase{"fluidFrom250", {250}, 250.0, VideoQualityMode::fluid},
                      RttCase{"recoversWithoutHysteresis", {300, 10, 10, 10}, 0.343 * 300 + 0.657 * 10,
                              VideoQualityMode::high}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AdaptiveVideoQualityTest, HighBeforeAnyAcknowledgement)
{
    AdaptiveVideoQuality quality;
    EXPECT_EQ(&quality.currentProfile(), &kHighProfile);
    EXPECT_FALSE(quality.smoothedRttMs());
}

TEST(AdaptiveVideoQualityTest, AcknowledgementsRetireSendTimesOldestFirst)
{
    AdaptiveVideoQuality quality;
    quality.frameSent(0);
    quality.frameSent(50 * kMs);
    quality.frameAcknowledged(100 * kMs); // 100 ms after the first send
    EXPECT_DOUBLE_EQ(*quality.smoothedRttMs(), 100.0);
    quality.frameAcknowledged(100 * kMs); // 50 ms after the second
    EXPECT_DOUBLE_EQ(*quality.smoothedRttMs(), 0.7 * 100 + 0.3 * 50);
    quality.frameAcknowledged(900 * kMs); // no send time left: nothing changes
    EXPECT_DOUBLE_EQ(*quality.smoothedRttMs(), 0.7 * 100 + 0.3 * 50);
    EXPECT_EQ(quality.framesAwaitingAcknowledgement(), 0u);
}

TEST(AdaptiveVideoQualityTest, FailedSendTakesBackTheNewestSendTime)
{
    AdaptiveVideoQuality quality;
    quality.frameSendFailed(); // an empty queue stays empty
    EXPECT_EQ(quality.framesAwaitingAcknowledgement(), 0u);
    quality.frameSent(0);
    quality.frameSent(200 * kMs);
    quality.frameSendFailed();
    quality.frameAcknowledged(10 * kMs);
    EXPECT_DOUBLE_EQ(*quality.smoothedRttMs(), 10.0) << "the oldest send time stayed";
}

TEST(AdaptiveVideoQualityTest, ForcedFluidOverridesTheRoundTripUntilCleared)
{
    AdaptiveVideoQuality quality;
    quality.frameSent(0);
    quality.frameAcknowledged(20 * kMs);
    quality.forceProfile();
    EXPECT_EQ(&quality.currentProfile(), &kFluidProfile);
    quality.reset();
    EXPECT_EQ(&quality.currentProfile(), &kFluidProfile) << "reset keeps the forced profile";
    quality.clearForcedProfile();
    EXPECT_EQ(&quality.currentProfile(), &kHighProfile);
    EXPECT_FALSE(quality.isProfileForced());
}

TEST(AdaptiveVideoQualityTest, ForcingAndClearingRestartTheInterval)
{
    AdaptiveVideoQuality quality;
    ASSERT_TRUE(quality.shouldCapture(0, 0));
    EXPECT_FALSE(quality.shouldCapture(10 * kMs, 0));
    quality.forceProfile();
    EXPECT_TRUE(quality.shouldCapture(10 * kMs, 0)) << "forcing clears the last capture";
    quality.forceProfile(); // already fluid: the last capture stays
    EXPECT_FALSE(quality.shouldCapture(20 * kMs, 0));
    quality.clearForcedProfile();
    EXPECT_TRUE(quality.shouldCapture(20 * kMs, 0));
    quality.clearForcedProfile(); // nothing forced: the last capture stays
    EXPECT_FALSE(quality.shouldCapture(30 * kMs, 0));
}

// Ticks exactly 33 ms apart, as the session's timer fires them, with nothing in flight.
struct TickCase {
    const char *name;
    std::vector<qint64> rttSamplesMs; // to reach the profile
    bool forceFluid;
    std::string pattern;              // C capture, I interval skip, one letter per tick
};

class TickPatternTest : public ::testing::TestWithParam<TickCase> {};

TEST_P(TickPatternTest, CapturesOnEveryNthTick)
{
    AdaptiveVideoQuality quality;
    for (qint64 sample : GetParam().rttSamplesMs) {
        quality.frameSent(0);
        quality.frameAcknowledged(sample * kMs);
    }
    if (GetParam().forceFluid)
        quality.forceProfile();
    std::string seen;
    for (int tick = 0; tick < int(GetParam().pattern.size()); ++tick) {
        const auto decision = decideCaptureTick(quality, true, false, 5'000'000 + tick * 33 * kMs, 0);
        seen += decision == CaptureTickDecision::capture        ? 'C'
                : decision == CaptureTickDecision::skipInterval ? 'I'
                                                                : '?';
    }
    EXPECT_EQ(seen, GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, TickPatternTest,
    ::testing::Values(TickCase{"high", {}, false, "CICICICI"},
                      TickCase{"balanced", {150}, false, "CICICICI"},
                      TickCase{"fluid", {400}, false, "CIICIICII"},
                      TickCase{"forcedFluidWithShortRoundTrip", {5}, true, "CIICIICII"}),
    [](const auto &info) { return std::string(info.param.name); });

struct GateCase {
    const char *name;
    bool running;
    bool busy;
    int framesInFlight;
    std::vector<qint64> rttSamplesMs;
    CaptureTickDecision expected;
};

class CaptureTickGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(CaptureTickGateTest, DecidesFromStateAndProfile)
{
    AdaptiveVideoQuality quality;
    for (qint64 sample : GetParam().rttSamplesMs) {
        quality.frameSent(0);
        quality.frameAcknowledged(sample * kMs);
    }
    EXPECT_EQ(decideCaptureTick(quality, GetParam().running, GetParam().busy, 0, GetParam().framesInFlight),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureTickGateTest,
    ::testing::Values(GateCase{"notRunning", false, false, 0, {}, CaptureTickDecision::skipBusy},
                      GateCase{"busy", true, true, 0, {}, CaptureTickDecision::skipBusy},
                      GateCase{"threeInFlightUnderHigh", true, false, 3, {}, CaptureTickDecision::skipInFlight},
                      GateCase{"twoInFlightUnderHigh", true, false, 2, {}, CaptureTickDecision::capture},
                      GateCase{"twoInFlightUnderBalanced", true, false, 2, {150}, CaptureTickDecision::skipInFlight},
                      GateCase{"oneInFlightUnderFluid", true, false, 1, {300}, CaptureTickDecision::capture}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CaptureTickGateTest, RefusedTickDoesNotMoveTheLastCapture)
{
    AdaptiveVideoQuality quality;
    ASSERT_EQ(decideCaptureTick(quality, true, false, 0, 0), CaptureTickDecision::capture);
    EXPECT_EQ(decideCaptureTick(quality, true, false, 40 * kMs, 3), CaptureTickDecision::skipInFlight);
    EXPECT_EQ(decideCaptureTick(quality, true, false, 40 * kMs, 0), CaptureTickDecision::capture);
}

struct KeyframeCase {
    const char *name;
    QByteArray unit;
    bool keyframe;
};

class KeyframeDetectionTest : public ::testing::TestWithParam<KeyframeCase> {};

TEST_P(KeyframeDetectionTest, FindsIdrSlices)
{
    EXPECT_EQ(isKeyframeAccessUnit(GetParam().unit), GetParam().keyframe);
}

INSTANTIATE_TEST_SUITE_P(
    Units, KeyframeDetectionTest,
    ::testing::Values(
        KeyframeCase{"idrAfterThreeByteStartCode", QByteArray("\0\0\1\x65\x88", 5), true},
        KeyframeCase{"idrExactlyFourBytes", QByteArray("\0\0\1\x65", 4), true},
        KeyframeCase{"nonIdrSliceAlone", QByteArray("\0\0\1\x41\x9a", 5), false},
        KeyframeCase{"threeBytesNeverAKeyframe", QByteArray("\0\0\1", 3), false},
        KeyframeCase{"empty", QByteArray(), false},
        KeyframeCase{"idrAfterFourByteStartCode", QByteArray("\0\0\0\1\x65\x88", 6), true},
        KeyframeCase{"idrAfterParameterSets",
                     QByteArray("\0\0\0\1\x67\x42\0\0\0\1\x68\xce\0\0\1\x65\x88", 17), true},
        KeyframeCase{"nalRefBitsIgnored", QByteArray("\0\0\1\x25\x01", 5), true},
        KeyframeCase{"idrByteWithoutStartCode", QByteArray("\0\1\x65\x65\x65", 5), false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace ostrel
