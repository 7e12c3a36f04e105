// Smooth pacing driven by explicit times: deadlines, and the relay window against simulated links
// whose acknowledgements come back when the link has carried each frame. No test here sleeps.

#include "host/smooth_video_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

constexpr qint64 kMs = 1000;
constexpr qint64 kInterval = SmoothVideoPacing::kFastestFrameInterval;

// Decisions asked at given times, without a relay; what each answers.
struct DeadlineCase {
    const char *name;
    qint64 frameInterval;
    std::vector<qint64> times;
    std::vector<SmoothPacingDecision> expected;
};

void PrintTo(const DeadlineCase &c, std::ostream *os) { *os << c.name; }

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineTest, CapturesFollowTheDeadlines)
{
    SmoothVideoPacing pacing;
    pacing.setFrameInterval(GetParam().frameInterval);
    std::vector<SmoothPacingDecision> decisions;
    for (const qint64 t : GetParam().times)
        decisions.push_back(pacing.decide(t, false));
    EXPECT_EQ(decisions, GetParam().expected);
}

using D = SmoothPacingDecision;
INSTANTIATE_TEST_SUITE_P(
    Cases, DeadlineTest,
    ::testing::Values(
        // A wake-up a few milliseconds late keeps the cadence: the next deadline is 33,334, not 17 ms on.
        DeadlineCase{"lateWakeUpKeepsTheCadence", kInterval, {0, 16'000, 19'000, 33'400, 49'000, 50'100},
                     {D::capture, D::wait, D::capture, D::capture, D::wait, D::capture}},
        // After a still spell the cadence restarts from the capture: no catch-up burst.
        DeadlineCase{"noBurstAfterAnIdleSpell", kInterval, {0, 500'000, 500'001, 510'000, 516'667},
                     {D::capture, D::capture, D::wait, D::wait, D::capture}},
        // A capture that ran longer than the interval is followed at once, every time.
        DeadlineCase{"slowCapturesGoBackToBack", kInterval, {0, 20'000, 40'000, 60'000, 80'000},
                     {D::capture, D::capture, D::capture, D::capture, D::capture}},
        DeadlineCase{"lowerFrameRate", 66'666, {0, 33'000, 66'000, 66'666, 100'000},
                     {D::capture, D::wait, D::wait, D::capture, D::wait}},
        DeadlineCase{"noFasterThanSixty", 1'000, {0, 10'000, 16'667}, {D::capture, D::wait, D::capture}},
        // The session clock is a wall clock: a step back does not stall capture.
        DeadlineCase{"clockStepsBack", kInterval, {10'000'000, 2'000'000, 2'000'001},
                     {D::capture, D::capture, D::wait}}),
    [](const auto &info) { return std::string(info.param.name); });

// A link that carries `bytesPerSecond` one frame after the other and acknowledges each frame
// `propagation` after its last byte arrived; the pacing is asked every millisecond.
struct LinkRun {
    int frames = 0;
    qint64 firstAckAt = -1;
    // Whether the first frame after the first flight left before that flight was all acknowledged.
    int framesBetweenFirstAckAndDrain = 0;
    qint64 largestRttAfter3s = 0;
    int framesAfter3s = 0;
    std::size_t mostFramesInFlight = 0;
};

LinkRun runLink(double bytesPerSecond, qint64 propagation, qint64 frameBytes, qint64 duration)
{
    SmoothVideoPacing pacing;
    LinkRun run;
    struct Pending {
        qint64 sentAt;
        qint64 ackAt;
    };
    std::deque<Pending> pending;
    qint64 linkFreeAt = 0;
    int firstFlight = 0;
    for (qint64 now = 0; now <= duration; now += kMs) {
        while (!pending.empty() && pending.front().ackAt <= now) {
            if (run.firstAckAt < 0)
                run.firstAckAt = now;
            if (pending.front().sentAt >= 3'000'000)
                run.largestRttAfter3s = std::max(run.largestRttAfter3s, now - pending.front().sentAt);
            pending.pop_front();
            pacing.frameAcknowledged(now);
        }
        if (pacing.decide(now, true) != SmoothPacingDecision::capture)
            continue;
        ++run.frames;
        if (run.firstAckAt < 0)
            ++firstFlight;
        else if (firstFlight > 0 && run.frames <= firstFlight + 1 && !pending.empty())
            ++run.framesBetweenFirstAckAndDrain;
        if (now >= 3'000'000)
            ++run.framesAfter3s;
        linkFreeAt = std::max(linkFreeAt, now) + qint64(double(frameBytes) * 1e6 / bytesPerSecond);
        pending.push_back(Pending{now, linkFreeAt + propagation});
        pacing.frameSent(now, frameBytes);
        run.mostFramesInFlight = std::max(run.mostFramesInFlight, pacing.framesInFlight());
    }
    return run;
}

TEST(SmoothRelayWindowTest, FastLinkRunsAtSixtyFramesPerSecond)
{
    // 50 KB frames over a loopback-like link: 1 Gbit/s, 2 ms each way.
    const LinkRun run = runLink(125e6, 2 * kMs, 50'000, 5'000'000);
    EXPECT_GE(run.framesAfter3s, 119); // two seconds at 60
    EXPECT_LE(run.framesAfter3s, 121);
    EXPECT_LE(run.largestRttAfter3s, 10 * kMs);
}

TEST(SmoothRelayWindowTest, LongFatLinkKeepsSeveralFramesUnderWay)
{
    // 100 ms each way at 100 Mbit/s: a fixed count of three frames would hold this to 15 per second.
    const LinkRun run = runLink(12.5e6, 100 * kMs, 50'000, 6'000'000);
    EXPECT_GE(run.framesAfter3s, 170);
    EXPECT_GE(run.mostFramesInFlight, 6u);
    EXPECT_LE(run.largestRttAfter3s, 220 * kMs);
}

TEST(SmoothRelayWindowTest, SlowLinkBacksOffAtOnceAndKeepsItsQueueShort)
{
    // 1 Mbit/s: each 50 KB frame takes 400 ms to cross.
    const LinkRun run = runLink(125'000, 5 * kMs, 50'000, 12'000'000);
    ASSERT_GT(run.firstAckAt, 0);
    // The first flight is bounded by the initial window, and nothing more goes until it drained.
    EXPECT_LE(run.frames - run.framesAfter3s, 12);
    EXPECT_EQ(run.framesBetweenFirstAckAndDrain, 0);
    // Then the link's own rate, with about one frame queued behind the one crossing.
    EXPECT_GE(run.framesAfter3s, 18); // 9 s at 2.5 frames per second, less the queue's share
    EXPECT_LE(run.framesAfter3s, 24);
    EXPECT_LE(run.largestRttAfter3s, 2 * 400 * kMs + 50 * kMs);
}

TEST(SmoothRelayWindowTest, BytesAndAgeHoldBackUntilAcknowledged)
{
    SmoothVideoPacing pacing;
    // One quick round trip of a small frame: minimum round trip 10 ms, age limit 35 ms.
    pacing.frameSent(0, 1'000);
    pacing.frameAcknowledged(10 * kMs);
    ASSERT_EQ(pacing.minimumRtt(), 10 * kMs);
    EXPECT_EQ(pacing.ageLimit(), 35 * kMs);
    EXPECT_EQ(pacing.windowBytes(), SmoothVideoPacing::kMinimumWindowBytes);

    // Age: a frame under way holds the next one once it is 35 ms old; its acknowledgement
    // releases it.
    pacing.frameSent(100 * kMs, 1'000);
    EXPECT_TRUE(pacing.relayWindowOpen(134 * kMs));
    EXPECT_FALSE(pacing.relayWindowOpen(135 * kMs));
    EXPECT_EQ(pacing.decide(135 * kMs, true), SmoothPacingDecision::holdOn);
    EXPECT_EQ(pacing.decide(135 * kMs, false), SmoothPacingDecision::capture) << "the direct path has no window";
    pacing.frameAcknowledged(136 * kMs);
    EXPECT_TRUE(pacing.relayWindowOpen(136 * kMs));

    // Bytes: a large frame fills the window at once; nothing in flight always lets one go.
    pacing.frameSent(200 * kMs, SmoothVideoPacing::kMinimumWindowBytes);
    EXPECT_FALSE(pacing.relayWindowOpen(201 * kMs));
    pacing.frameSendFailed();
    EXPECT_EQ(pacing.bytesInFlight(), 0);
    EXPECT_TRUE(pacing.relayWindowOpen(201 * kMs));
    pacing.frameSent(300 * kMs, 4 * SmoothVideoPacing::kMinimumWindowBytes);
    pacing.frameAcknowledged(320 * kMs);
    EXPECT_TRUE(pacing.relayWindowOpen(320 * kMs));
    // An acknowledgement with nothing under way changes nothing.
    pacing.frameAcknowledged(330 * kMs);
    EXPECT_EQ(pacing.framesInFlight(), 0u);
    EXPECT_EQ(pacing.minimumRtt(), 10 * kMs);
}

TEST(SmoothRelayWindowTest, WindowGrowsWithTheDeliveryRate)
{
    SmoothVideoPacing pacing;
    // Frames of 100 KB every 10 ms, each acknowledged 20 ms after it left: 10 MB/s delivered.
    qint64 now = 0;
    for (int frame = 0; frame < 50; ++frame, now += 10 * kMs) {
        pacing.frameSent(now, 100'000);
        if (frame >= 2)
            pacing.frameAcknowledged(now);
    }
    ASSERT_TRUE(pacing.deliveryRate());
    EXPECT_NEAR(*pacing.deliveryRate(), 10e6, 1e6);
    EXPECT_EQ(pacing.minimumRtt(), 20 * kMs);
    // 10 MB/s over 20 ms + 25 ms.
    EXPECT_NEAR(double(pacing.windowBytes()), 450'000, 50'000);
    // The clock steps back: the old samples go, and the acknowledgement across the step makes
    // none (it would be a negative round trip).
    pacing.frameAcknowledged(now - 60'000'000);
    EXPECT_FALSE(pacing.minimumRtt());
    pacing.reset();
    EXPECT_EQ(pacing.windowBytes(), SmoothVideoPacing::kInitialWindowBytes);
    EXPECT_EQ(pacing.ageLimit(), SmoothVideoPacing::kInitialAgeLimit);
}

} // namespace
} // namespace ostrel
