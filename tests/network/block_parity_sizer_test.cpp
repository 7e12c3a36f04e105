// Sizing the block code's parity from the receiver's reports, and frames sent at the sizes it
// picks going through the real reassembly.
#include "network/block_parity_sizer.h"

#include "network/media_fragments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ostrel;

namespace {

constexpr int kFrameParts = 72; // a 100 KB frame: one block

// What a receiver reports for `frames` frames of 72 data parts sent at the sizer's current parity
// when a share `loss` of every datagram went missing: it counts the data parts it lost and every
// part that arrived, parity included, but not the parity parts it did not need.
VideoReceptionReport lossyPeriod(BlockParitySizer &sizer, int frames, double loss) {
    const int parity = sizer.parityCount(kFrameParts);
    for (int i = 0; i < frames; ++i) sizer.frameSent(kFrameParts, parity, true);
    VideoReceptionReport report;
    report.periodMicros = 250'000;
    report.fragmentsLost = quint32(std::lround(frames * kFrameParts * loss));
    report.fragmentsReceived = quint32(std::lround(frames * (kFrameParts + parity) * (1 - loss)));
    return report;
}

// Eight reports of 8 frames each at `loss`, as two seconds of 30 frames a second bring.
void reportSteadily(BlockParitySizer &sizer, double loss, int reports = 8) {
    for (int i = 0; i < reports; ++i) ASSERT_TRUE(sizer.onReport(lossyPeriod(sizer, 8, loss)));
}

TEST(BlockParitySizerTest, ParityForAMeasuredLossStaysBetweenTheBaseAndTheReceiversBound) {
    struct Case {
        int blockParts;
        double loss;
        int parity;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // A 100 KB frame: the base up to 5 %, enough for a failure in 100 blocks beyond, the
        // receiver's bound (2 + 72 ÷ 2) from about a quarter of the parts lost.
        {72, 0, 9},
        {72, 0.01, 9},
        {72, 0.05, 9},
        {72, 0.10, 16},
        {72, 0.15, 23},
        {72, 0.25, 38},
        {72, 1.0, 38},
        // No measurement: the base.
        {72, -0.2, 9},
        {72, nan, 9},
        // A one-part frame has the bound as its base; small blocks reach their bound early.
        {1, 0, 2},
        {1, 0.5, 2},
        {10, 0.10, 4},
        {10, 0.20, 7},
        // The largest block.
        {128, 0, 14},
        {128, 0.10, 24},
        {128, 0.9, 66},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.blockParts << " parts at " << c.loss);
        EXPECT_EQ(BlockParitySizer::parityFor(c.blockParts, c.loss), c.parity);
    }

    // For every block size: the base without loss, more parity for more loss, and always what a
    // receiver accepts; the bound is exactly the receiver's.
    for (int k = 1; k <= kCodedBlockParts; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(BlockParitySizer::parityFor(k, 0), codedParityPerBlock(k));
        const int most = BlockParitySizer::maximumParityPerBlock(k);
        EXPECT_TRUE(codedParityAcceptable(k, most));
        EXPECT_FALSE(codedParityAcceptable(k, most + 1));
        int previous = 0;
        for (double loss = 0; loss <= 1.0; loss += 0.01) {
            const int p = BlockParitySizer::parityFor(k, loss);
            EXPECT_GE(p, previous);
            EXPECT_LE(p, most);
            previous = p;
        }
        EXPECT_EQ(previous, most);
    }
}

TEST(BlockParitySizerTest, ReportedLossRaisesTheParityAndItsEndBringsItBackToTheBase) {
    struct Case {
        double loss;
        int parity; // per 72-part block once the reports settled
    };
    // Under 10 % the estimate counts the unneeded parity parts the receiver did not report; a
    // quarter lost and more meet the receiver's bound.
    const Case cases[] = {{0, 9}, {0.01, 9}, {0.05, 9}, {0.10, 16}, {0.15, 23}, {0.30, 38}, {1.0, 38}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loss);
        BlockParitySizer sizer;
        reportSteadily(sizer, c.loss);
        EXPECT_NEAR(sizer.lossEstimate(), c.loss, c.loss * 0.05);
        EXPECT_EQ(sizer.parityPerBlock(kFrameParts), c.parity);
        // A keyframe of three blocks gets the same parity for each.
        EXPECT_EQ(sizer.parityCount(300), 3 * sizer.parityPerBlock(100));

        // Once the loss ends the parity falls, report by report, to the base within two seconds.
        int previous = sizer.parityPerBlock(kFrameParts);
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(sizer.onReport(lossyPeriod(sizer, 8, 0)));
            EXPECT_LE(sizer.parityPerBlock(kFrameParts), previous);
            previous = sizer.parityPerBlock(kFrameParts);
        }
        EXPECT_EQ(previous, codedParityPerBlock(kFrameParts));
    }
}

TEST(BlockParitySizerTest, AFewSmallFramesWithALossDoNotRaiseEveryBlock) {
    BlockParitySizer sizer;
    // Two two-part frames, one part of which went missing: half the fragments, but four of them.
    for (int i = 0; i < 2; ++i) sizer.frameSent(2, 2, true);
    ASSERT_TRUE(sizer.onReport(VideoReceptionReport{.fragmentsReceived = 7, .fragmentsLost = 1}));
    EXPECT_EQ(sizer.parityPerBlock(kFrameParts), codedParityPerBlock(kFrameParts));
    EXPECT_EQ(sizer.parityPerBlock(2), codedParityPerBlock(2));
}

TEST(BlockParitySizerTest, RefusedEmptyAndMissingReports) {
    BlockParitySizer sizer;
    // Nothing sent yet: a report of fragments describes another link.
    EXPECT_FALSE(sizer.onReport(VideoReceptionReport{.fragmentsReceived = 10, .fragmentsLost = 90}));
    EXPECT_EQ(sizer.parityPerBlock(kFrameParts), 9);

    reportSteadily(sizer, 0.10);
    ASSERT_EQ(sizer.parityPerBlock(kFrameParts), 16);
    // More fragments than twice what was ever sent, or counters near their end: refused, and the
    // sizing stays.
    sizer.frameSent(kFrameParts, 16, true);
    EXPECT_FALSE(sizer.onReport(VideoReceptionReport{.fragmentsReceived = 100'000, .fragmentsLost = 0}));
    EXPECT_FALSE(sizer.onReport(VideoReceptionReport{.fragmentsReceived = std::numeric_limits<quint32>::max(),
                                                     .fragmentsLost = std::numeric_limits<quint32>::max()}));
    EXPECT_EQ(sizer.parityPerBlock(kFrameParts), 16);
    // A still screen: reports without fragments keep the sizing, however many come.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(sizer.onReport(VideoReceptionReport{.periodMicros = 250'000}));
    EXPECT_EQ(sizer.parityPerBlock(kFrameParts), 16);

    // Video without reports: the estimate holds for 90 frames, then the base.
    for (int i = 0; i < BlockParitySizer::kStaleAfterFrames; ++i) sizer.frameSent(kFrameParts, 16, true);
    EXPECT_EQ(sizer.parityPerBlock(kFrameParts), 16);
    sizer.frameSent(kFrameParts, 16, true);
    EXPECT_EQ(sizer.parityPerBlock(kFrameParts), 9);
    // Reports that come again raise it again.
    reportSteadily(sizer, 0.10);
    EXPECT_EQ(sizer.parityPerBlock(kFrameParts), 16);
}

TEST(BlockParitySizerTest, AHostileReportCostsAtMostTheReceiversBound) {
    BlockParitySizer sizer;
    for (int i = 0; i < 8; ++i) sizer.frameSent(kFrameParts, 9, true);
    // Everything lost, by a peer's word.
    ASSERT_TRUE(sizer.onReport(VideoReceptionReport{.fragmentsReceived = 0, .fragmentsLost = 8 * 81}));
    for (int k = 1; k <= kCodedBlockParts; ++k) EXPECT_EQ(sizer.parityPerBlock(k), BlockParitySizer::maximumParityPerBlock(k));
    // A 6 MiB keyframe still goes out in a form the receiver takes.
    const int parts = fragmentPartCount(kMaxEncryptedFrame);
    EXPECT_TRUE(codedParityAcceptable(parts, sizer.parityCount(parts)));
    EXPECT_EQ(sizer.parityCount(0), 0);
    EXPECT_EQ(sizer.parityCount(kMaxFragmentParts + 1), 0);
}

// Frames sent at the largest parity the sizing picks still go through the receiver: every
// datagram parses, and a frame that lost as many parts per block as it has parity comes back.
TEST(BlockParitySizerTest, FramesAtTheHighestParityAreReadAndRebuilt) {
    BlockParitySizer sizer;
    sizer.frameSent(kFrameParts, 9, true);
    ASSERT_TRUE(sizer.onReport(VideoReceptionReport{.fragmentsReceived = 0, .fragmentsLost = 81}));

    FrameAssembler assembler;
    quint32 number = 0;
    for (const qsizetype size : {qsizetype(29), qsizetype(5000), qsizetype(100'045), qsizetype(400'000)}) {
        SCOPED_TRACE(size);
        QByteArray frame(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i) frame[i] = char((i * 7919) >> 5);
        const int count = fragmentPartCount(size);
        const int parity = sizer.parityCount(count);
        const int blocks = codedBlockCount(count);
        ASSERT_EQ(parity, blocks * BlockParitySizer::maximumParityPerBlock((count + blocks - 1) / blocks));
        std::vector<char> parityBytes;
        computeCodedParity(frame, parity, parityBytes);

        // Of each block, its first p data parts (part i belongs to block i mod blocks) are lost.
        const int perBlock = parity / blocks;
        std::array<char, kMaxCodedFragmentDatagram> buffer;
        std::optional<FrameAssembler::CompletedFrame> completed;
        ++number;
        for (int i = 0; i < count + parity; ++i) {
            const QByteArrayView datagram(buffer.data(), writeCodedFragment(buffer, number, frame, i, parity, parityBytes));
            ASSERT_TRUE(parseFragment(datagram)) << i;
            if (i < count && i / blocks < perBlock) continue;
            const FrameAssembler::Outcome outcome = assembler.addFragment(datagram, FrameAssembler::Clock::now());
            EXPECT_EQ(outcome.framesLost, 0);
            if (outcome.completed) completed = outcome.completed;
            if (completed) break;
        }
        ASSERT_TRUE(completed);
        EXPECT_EQ(completed->bytes, frame);
        assembler.markDelivered(number);
    }
}

} // namespace
