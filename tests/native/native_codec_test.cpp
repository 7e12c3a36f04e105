// H.264 through the core: captured frames encoded and decoded again, keyframes on request, and
// damaged units.
#include "native_test_support.h"

#include "base/errors.h"

#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace ostrel::test {
namespace {

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nalTypes(const QByteArray &unit)
{
    std::vector<int> types;
    const auto *d = reinterpret_cast<const unsigned char *>(unit.constData());
    for (qsizetype i = 0; i + 3 < unit.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            types.push_back(d[i + 3] & 0x1f);
            i += 2;
        }
    return types;
}

bool hasIdr(const QByteArray &unit)
{
    const std::vector<int> t = nalTypes(unit);
    return std::find(t.begin(), t.end(), 5) != t.end();
}

// SPS, then PPS, then only IDR slices (and perhaps SEI before them).
bool isKeyframe(const QByteArray &unit)
{
    const std::vector<int> t = nalTypes(unit);
    if (t.size() < 3 || t[0] != 7 || t[1] != 8)
        return false;
    bool slice = false;
    for (std::size_t i = 2; i < t.size(); ++i) {
        if (t[i] == 5)
            slice = true;
        else if (t[i] != 6 || slice)
            return false;
    }
    return slice;
}

// SPS and PPS of a keyframe unit, start codes included.
QByteArray parameterSets(const QByteArray &unit)
{
    QByteArray header;
    const auto *d = reinterpret_cast<const unsigned char *>(unit.constData());
    qsizetype start = -1;
    for (qsizetype i = 0; i + 3 <= unit.size(); ++i) {
        const bool code = i + 3 < unit.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
        if (code || i + 3 == unit.size()) {
            if (start >= 0)
                header += unit.mid(start, (code ? i : unit.size()) - start);
            start = -1;
            if (code && ((d[i + 3] & 0x1f) == 7 || (d[i + 3] & 0x1f) == 8))
                start = i;
            if (code)
                i += 2;
        }
    }
    return header;
}

double psnr(const QByteArray &a, const QByteArray &b)
{
    double sum = 0;
    std::size_t count = 0;
    for (qsizetype i = 0; i < a.size(); i += 4)
        for (int c = 0; c < 3; ++c) {
            const double d = double(quint8(a[i + c])) - double(quint8(b[i + c]));
            sum += d * d;
            ++count;
        }
    const double mse = sum / double(count);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class NativeCodecTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_display = new XvfbDisplay(1280, 720); }
    static void TearDownTestSuite()
    {
        delete s_display;
        s_display = nullptr;
    }

    // A desktop-like screen: panels, a "text" area of thin dark lines, and one coloured block
    // that moves by `step`. Edges fall on even pixels, as most window and widget edges do.
    static std::unique_ptr<PatternWindow> desktop()
    {
        std::vector<ColorRect> rects = {
            {0, 0, 1280, 40, {40, 44, 52}},      {0, 40, 240, 680, {230, 232, 236}},
            {260, 60, 1000, 620, {255, 255, 255}}, {280, 80, 300, 200, {66, 133, 244}},
            {600, 80, 300, 200, {52, 168, 83}},  {920, 80, 300, 200, {251, 188, 5}},
        };
        for (int line = 0; line < 20; ++line)
            rects.push_back({280, 320 + line * 16, 400 + (line * 37) % 500, 2, {30, 30, 30}});
        return std::make_unique<PatternWindow>(s_display->name(), 0, 0, 1280, 720,
                                               Rgb{200, 200, 200}, rects);
    }

    static XvfbDisplay *s_display;
};

XvfbDisplay *NativeCodecTest::s_display = nullptr;

TEST_F(NativeCodecTest, CapturedFramesSurviveEncodeAndDecodeAbove35Db)
{
    const auto screen = desktop();
    runOnDisplayThread(s_display->name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        const std::int64_t encoder = core->videoEncoderCreate(1280, 720, 60, 24000000);
        ASSERT_NE(encoder, 0);
        std::int64_t decoder = 0;
        double worst = 99;
        for (int i = 0; i < 30; ++i) {
            screen->fill({300 + i * 20, 400, 120, 80, {219, 68, 55}});
            const std::optional<CapturedFrame> frame = core->captureRgbaDisplay(0);
            ASSERT_TRUE(frame);
            const QByteArray source = frame->rgba; // kept while the next capture runs
            const QByteArray unit = core->videoEncoderEncode(encoder, source);
            ASSERT_FALSE(unit.isEmpty()) << "one unit per picture, no look-ahead";
            if (i == 0) {
                EXPECT_EQ(nalTypes(unit).front(), 7) << "the stream opens with its SPS";
                decoder = core->videoDecoderCreateWithHeader(parameterSets(unit), 1280, 720, 60);
                ASSERT_NE(decoder, 0);
            }
            const std::optional<CapturedFrame> decoded = core->videoDecoderDecode(decoder, unit);
            ASSERT_TRUE(decoded) << "frame " << i;
            ASSERT_EQ(decoded->width, 1280);
            ASSERT_EQ(decoded->height, 720);
            worst = std::min(worst, psnr(source, decoded->rgba));
        }
        EXPECT_GE(worst, 35.0);
        core->videoEncoderDestroy(encoder);
        core->videoDecoderDestroy(decoder);
    });
}

TEST_F(NativeCodecTest, KeyframeRequestPutsSpsPpsAndIdrInTheNextUnit)
{
    auto core = loadCore();
    ASSERT_TRUE(core);
    const std::int64_t encoder = core->videoEncoderCreate(320, 240, 60, 2000000);
    ASSERT_NE(encoder, 0);
    QByteArray picture(320 * 240 * 4, char(0x80));
    const auto encode = [&](int i) {
        picture[(i * 97) % picture.size()] = char(i); // a little change each time
        return core->videoEncoderEncode(encoder, picture);
    };
    EXPECT_TRUE(isKeyframe(encode(0))) << "the stream opens with a keyframe";
    for (int i = 1; i < 5; ++i)
        EXPECT_FALSE(hasIdr(encode(i))) << "no IDR unasked at frame " << i;
    core->videoEncoderRequestKeyframe(encoder);
    EXPECT_TRUE(isKeyframe(encode(5)));
    EXPECT_FALSE(hasIdr(encode(6)));
    core->videoEncoderDestroy(encoder);

    EXPECT_THROW(core->videoEncoderRequestKeyframe(encoder), OstrelError) << "destroyed handle";
    EXPECT_THROW(core->videoEncoderEncode(encoder, picture), OstrelError);
}

TEST_F(NativeCodecTest, EncoderRefusesImpossibleSettingsAndWrongSizes)
{
    auto core = loadCore();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->videoEncoderCreate(0, 720, 60, 24000000), 0);
    EXPECT_EQ(core->videoEncoderCreate(1280, 720, 0, 24000000), 0);
    EXPECT_EQ(core->videoEncoderCreate(1280, 720, 60, 0), 0);
    EXPECT_EQ(core->videoEncoderCreate(100000, 720, 60, 24000000), 0);
    // Odd sizes are coded one pixel larger (4:2:0 cannot crop a single pixel); the decoder, told
    // the picture's size, crops the edge away again.
    const std::int64_t encoder = core->videoEncoderCreate(301, 201, 60, 2000000);
    ASSERT_NE(encoder, 0);
    try {
        core->videoEncoderEncode(encoder, QByteArray(300 * 201 * 4, 'x'));
        ADD_FAILURE() << "a picture of the wrong size was encoded";
    } catch (const OstrelError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("H.264 encode failed with code 3"));
    }
    const QByteArray unit = core->videoEncoderEncode(encoder, QByteArray(301 * 201 * 4, 'x'));
    const std::int64_t decoder = core->videoDecoderCreateWithHeader(parameterSets(unit), 301, 201, 60);
    ASSERT_NE(decoder, 0);
    const auto decoded = core->videoDecoderDecode(decoder, unit);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 301);
    EXPECT_EQ(decoded->height, 201);
    core->videoEncoderDestroy(encoder);
    core->videoDecoderDestroy(decoder);
}

// A moving picture with grain that changes from frame to frame, the kind of picture on which the
// average bit rate lowers its quantizer until it spends the whole rate on grain.
TEST_F(NativeCodecTest, ACappedEncoderSpendsWhatItsQualityNeedsAndKeepsKeyframesToItsBuffer)
{
    auto core = loadCore();
    ASSERT_TRUE(core);
    ASSERT_TRUE(core->canCreateCappedEncoder());
    constexpr int kWidth = 640, kHeight = 360, kFrames = 40;
    constexpr std::uint32_t kCeiling = 4'000'000;
    const auto picture = [](int frame) {
        QByteArray rgba(kWidth * kHeight * 4, Qt::Uninitialized);
        std::uint32_t noise = 7u + std::uint32_t(frame);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const int grain = int(noise >> 29); // 0..7
                const int u = x + frame * 4;         // pans 4 pixels a frame
                char *p = rgba.data() + (qsizetype(y) * kWidth + x) * 4;
                p[0] = char(std::clamp(int(128 + 90 * std::sin(u * 0.02) + grain), 0, 255));
                p[1] = char(std::clamp(int(128 + 90 * std::cos(y * 0.03 + u * 0.01) + grain), 0, 255));
                p[2] = char(std::clamp(int(100 + 60 * std::sin((u + y) * 0.015) + grain), 0, 255));
                p[3] = char(255);
            }
        return rgba;
    };
    struct Stream {
        qsizetype keyframe = 0;
        qsizetype predicted = 0; // all the other pictures together
        double worstPsnr = 99;
    };
    const auto run = [&](std::int64_t encoder) {
        Stream stream;
        std::int64_t decoder = 0;
        for (int i = 0; i < kFrames; ++i) {
            const QByteArray source = picture(i);
            const QByteArray unit = core->videoEncoderEncode(encoder, source);
            EXPECT_FALSE(unit.isEmpty());
            if (i == 0) {
                EXPECT_TRUE(isKeyframe(unit));
                stream.keyframe = unit.size();
                decoder = core->videoDecoderCreateWithHeader(parameterSets(unit), kWidth, kHeight, 60);
                EXPECT_NE(decoder, 0);
            } else {
                stream.predicted += unit.size();
            }
            const std::optional<CapturedFrame> decoded = core->videoDecoderDecode(decoder, unit);
            EXPECT_TRUE(decoded) << "picture " << i;
            if (decoded && i >= kFrames / 2) // the quality after the keyframe's start
                stream.worstPsnr = std::min(stream.worstPsnr, psnr(source, decoded->rgba));
        }
        core->videoEncoderDestroy(encoder);
        core->videoDecoderDestroy(decoder);
        return stream;
    };

    const std::int64_t average = core->videoEncoderCreate(kWidth, kHeight, 60, kCeiling);
    const std::int64_t capped = core->videoEncoderCreateCapped(kWidth, kHeight, 60, kCeiling, 23);
    ASSERT_NE(average, 0);
    ASSERT_NE(capped, 0);
    const Stream spent = run(average);
    const Stream kept = run(capped);
    // The average bit rate spends about its budget a picture (4 Mbit/s over 60: 8.3 KB).
    EXPECT_GT(spent.predicted, qsizetype(kFrames - 1) * 6'000);
    EXPECT_LT(kept.predicted * 3, spent.predicted) << kept.predicted << " against " << spent.predicted;
    EXPECT_GE(kept.worstPsnr, 33.0);
    // Under a low ceiling the IDR, which at this quality takes 15-20 KB, stays within the buffer
    // of an eighth of a second (600 kbit/s: 9.4 KB), with a quarter for x264's own slack.
    constexpr std::uint32_t kLowCeiling = 600'000;
    const std::int64_t low = core->videoEncoderCreateCapped(kWidth, kHeight, 60, kLowCeiling, 23);
    ASSERT_NE(low, 0);
    const QByteArray idr = core->videoEncoderEncode(low, picture(0));
    EXPECT_TRUE(isKeyframe(idr));
    EXPECT_LE(idr.size(), qsizetype(kLowCeiling / 8 / 8 * 5 / 4));
    EXPECT_GT(kept.keyframe, qsizetype(kLowCeiling / 8 / 8 * 5 / 4)) << "the same IDR without the low ceiling";
    core->videoEncoderDestroy(low);

    for (const std::uint32_t quality : {0u, 52u, 1000u})
        EXPECT_EQ(core->videoEncoderCreateCapped(kWidth, kHeight, 60, kCeiling, quality), 0) << quality;
    EXPECT_EQ(core->videoEncoderCreateCapped(kWidth, kHeight, 60, 0, 23), 0) << "no ceiling";
}

TEST_F(NativeCodecTest, DamagedOrPartialUnitsNeverBreakDecodingAndTheNextKeyframeDecodes)
{
    auto core = loadCore();
    ASSERT_TRUE(core);
    const std::int64_t encoder = core->videoEncoderCreate(640, 480, 60, 4000000);
    ASSERT_NE(encoder, 0);
    std::mt19937 random(7);
    QByteArray picture(640 * 480 * 4, 0);
    for (char &c : picture)
        c = char(random() & 0xff); // noise: every slice carries plenty of data
    const QByteArray first = core->videoEncoderEncode(encoder, picture);
    EXPECT_EQ(core->videoDecoderCreateWithHeader(QByteArray("\0\0\1\x65garbage", 11), 640, 480, 60),
              0)
        << "a header without SPS and PPS";
    const std::int64_t decoder =
        core->videoDecoderCreateWithHeader(parameterSets(first), 640, 480, 60);
    ASSERT_NE(decoder, 0);

    // FFmpeg's error concealment may or may not turn a damaged unit into a picture (it depends on
    // how far its slice threads got); what always holds is that nothing crashes and that any
    // picture it gives has the stream's size.
    QByteArray garbage(4000, 0);
    for (char &c : garbage)
        c = char(random() & 0xff);
    for (const QByteArray &damaged : {first.left(first.size() / 2), garbage}) {
        const auto concealed = core->videoDecoderDecode(decoder, damaged);
        if (concealed) {
            EXPECT_EQ(concealed->width, 640);
            EXPECT_EQ(concealed->height, 480);
        }
    }
    EXPECT_FALSE(core->videoDecoderDecode(decoder, QByteArray()));
    EXPECT_FALSE(core->videoDecoderDecode(decoder + 1000, first)) << "unknown handle";

    core->videoEncoderRequestKeyframe(encoder);
    const auto picture2 = core->videoDecoderDecode(decoder, core->videoEncoderEncode(encoder, picture));
    ASSERT_TRUE(picture2) << "the next keyframe decodes";
    EXPECT_EQ(picture2->width, 640);
    core->videoEncoderDestroy(encoder);
    core->videoDecoderDestroy(decoder);
}

} // namespace
} // namespace ostrel::test
