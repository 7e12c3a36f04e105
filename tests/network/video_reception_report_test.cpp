/*
 * Pins the wire format of the viewer's reception report and the figures computed from it. One
 * filled-in sample is encoded, compared at fixed offsets and decoded again, then altered to show
 * which payloads are still accepted. The last test checks the loss ratio and delay spread,
 * including a report with no traffic.
 */
#include "network/video_reception_report.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ostrel;

namespace {

VideoReceptionReport sample() {
    VideoReceptionReport report;
    report.periodMicros = 250'000;
    report.framesReceived = 15;
    report.framesLost = 1;
    report.fragmentsReceived = 950;
    report.fragmentsLost = 50;
    report.bytesReceived = 1'234'567;
    report.framesPresented = 14;
    // Minus 3,000 seconds, or 50 minutes. Only the difference between the two delays, 10,000 µs
    // here, is independent of the clock offset.
    report.delayMinMicros = -3'000'000'000LL; // another machine's clock may be far behind
    report.delayMaxMicros = -2'999'990'000LL;
    return report;
}

} // namespace

TEST(VideoReceptionReport, RoundTripsWithFixedBigEndianLayout) {
    const QByteArray payload = encodeVideoReceptionReport(sample());
    ASSERT_EQ(payload.size(), kVideoReceptionReportSize);
    // One version byte, then the period in four bytes: 0x0003d090 is 250,000.
    EXPECT_EQ(payload.left(5), QByteArray::fromHex("01" "0003d090"));
    EXPECT_EQ(payload.mid(25, 4), QByteArray::fromHex("0000000e"));
    EXPECT_EQ(payload.mid(29, 8), QByteArray::fromHex("ffffffff4d2fa200"));
    EXPECT_EQ(decodeVideoReceptionReport(payload), sample());
    EXPECT_EQ(videoReceptionReportPacket(sample()).type, 15);

    // The true spread is 2^64 - 1, far beyond a signed 64-bit integer; a plain subtraction would
    // overflow.
    VideoReceptionReport extreme;
    extreme.periodMicros = std::numeric_limits<quint32>::max();
    extreme.delayMinMicros = std::numeric_limits<qint64>::min();
    extreme.delayMaxMicros = std::numeric_limits<qint64>::max();
    EXPECT_EQ(decodeVideoReceptionReport(encodeVideoReceptionReport(extreme)), extreme);
    // A peer's extreme values saturate instead of wrapping to a negative spread.
    EXPECT_EQ(extreme.delaySpreadMicros(), std::numeric_limits<qint64>::max());
}

TEST(VideoReceptionReport, LaterVersionsKeepTheKnownFieldsAndMalformedOnesAreRefused) {
    const QByteArray valid = encodeVideoReceptionReport(sample());
    QByteArray later = valid;
    // A higher version may only append: known fields keep their offsets, and the extra bytes at
    // the end are ignored.
    later[0] = char(2);
    later.append("future fields");
    EXPECT_EQ(decodeVideoReceptionReport(later), sample());

    QByteArray versionZero = valid;
    versionZero[0] = char(0);
    // Well-formed in length and version, so only the order of the two delays can cause the
    // refusal.
    VideoReceptionReport inverted = sample();
    std::swap(inverted.delayMinMicros, inverted.delayMaxMicros);
    const struct {
        const char *name;
        QByteArray payload;
    } refused[] = {
        {"empty", {}},
        {"one byte short", valid.left(kVideoReceptionReportSize - 1)},
        {"version 0", versionZero},
        {"minimum above maximum", encodeVideoReceptionReport(inverted)},
    };
    for (const auto &c : refused) EXPECT_FALSE(decodeVideoReceptionReport(c.payload)) << c.name;
}

TEST(VideoReceptionReport, LossRatioAndSpread) {
    // 50 lost out of 950 + 50 sent.
    EXPECT_DOUBLE_EQ(sample().fragmentLossRatio(), 0.05);
    EXPECT_EQ(sample().delaySpreadMicros(), 10'000);
    // No fragments at all would mean 0 / 0; the ratio must be a plain 0, not NaN.
    const VideoReceptionReport idle;
    EXPECT_EQ(idle.fragmentLossRatio(), 0.0);
    EXPECT_EQ(idle.delaySpreadMicros(), 0);
}
