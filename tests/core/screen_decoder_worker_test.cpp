// The viewer's decoder worker against the real core: x264 access units made by the core's own
// encoder, decoded by FFmpeg on the worker thread.
#include "base/errors.h"
#include "core/native_desktop_core.h"
#include "core/screen_decoder_worker.h"
#include "core/video_decoder.h"

#include "support/coro_test.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::test {
namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int v : values)
        result.append(char(v));
    return result;
}

TEST(SequenceHeader, TakesTheParameterSetsAtTheFrontOfTheUnit)
{
    const QByteArray sps = bytes({0, 0, 0, 1, 0x67, 1, 2, 3});
    const QByteArray pps = bytes({0, 0, 1, 0x68, 4, 5});
    const QByteArray idr = bytes({0, 0, 1, 0x65, 9, 9, 9});
    const QByteArray slice = bytes({0, 0, 1, 0x41, 7, 7});
    const QByteArray aud = bytes({0, 0, 0, 1, 0x09, 0x10});
    struct Case {
        const char *name;
        QByteArray unit;
        QByteArray header;
    };
    const Case cases[] = {
        // Units begin at their three-byte start code: the leading zero of a four-byte one is not
        // part of the header.
        {"SPS, PPS, IDR", sps + pps + idr, bytes({0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 4, 5})},
        {"delimiter first", aud + sps + pps + idr, bytes({0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 4, 5})},
        {"P slice only", slice, {}},
        {"PPS last", sps + pps, bytes({0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 4, 5})},
        {"parameter set after a slice ends the scan", sps + slice + pps, bytes({0, 0, 1, 0x67, 1, 2, 3})},
        {"empty", {}, {}},
        {"truncated start code", bytes({0, 0, 1}), {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(extractSequenceHeader(c.unit), c.header) << c.name;

    const QByteArray header16(16, 0);
    EXPECT_TRUE(isKeyframeVideoPayload(header16 + sps + pps + idr));
    EXPECT_FALSE(isKeyframeVideoPayload(header16 + slice));
    // The 16-byte header is skipped even when it looks like an IDR start code.
    EXPECT_FALSE(isKeyframeVideoPayload(bytes({0, 0, 1, 0x65}) + QByteArray(12, 0x11) + slice));
    EXPECT_FALSE(isKeyframeVideoPayload(header16));
}

// A picture with a horizontal gradient and a moving square, RGBA.
QByteArray picture(int width, int height, int frame)
{
    QByteArray rgba(qsizetype(width) * height * 4, Qt::Uninitialized);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char *p = reinterpret_cast<unsigned char *>(rgba.data()) + (qsizetype(y) * width + x) * 4;
            const bool square = x >= frame * 4 && x < frame * 4 + 40 && y >= 20 && y < 60;
            p[0] = square ? 240 : (unsigned char)(x * 255 / width);
            p[1] = square ? 30 : (unsigned char)(y * 255 / height);
            p[2] = 100;
            p[3] = 255;
        }
    return rgba;
}

double meanAbsoluteDifference(const QByteArray &a, const QByteArray &b)
{
    double sum = 0;
    qsizetype count = 0;
    for (qsizetype i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3)
            continue;
        sum += std::abs(int((unsigned char)a[i]) - int((unsigned char)b[i]));
        ++count;
    }
    return count ? sum / count : 1e9;
}

class DecoderWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_core = NativeDesktopCore::tryLoad();
        ASSERT_TRUE(m_core) << "the native core did not load";
    }
    // Access units of `count` pictures of one size; the first is an IDR with SPS and PPS.
    std::vector<QByteArray> encode(int width, int height, int count)
    {
        const auto handle = m_core->videoEncoderCreate(width, height, 30, 4'000'000);
        EXPECT_NE(handle, 0);
        std::vector<QByteArray> units;
        for (int i = 0; i < count; ++i) {
            const QByteArray unit = m_core->videoEncoderEncode(handle, picture(width, height, i));
            if (!unit.isEmpty())
                units.push_back(unit);
        }
        m_core->videoEncoderDestroy(handle);
        return units;
    }
    std::unique_ptr<NativeDesktopCore> m_core;
};

TEST_F(DecoderWorkerTest, DecodesTheStreamAndReplacesTheDecoderWhenTheSizeChanges)
{
    const auto small = encode(320, 240, 6);
    const auto large = encode(640, 360, 3);
    ASSERT_GE(small.size(), 3u);
    ASSERT_FALSE(extractSequenceHeader(small[0]).isEmpty());
    ASSERT_TRUE(extractSequenceHeader(small[1]).isEmpty());

    auto worker = runTask(ScreenDecoderWorker::start());
    // A stream joined after its keyframe gives no picture and no error.
    EXPECT_EQ(runTask(worker->decode(small[1], 320, 240)), std::nullopt);

    std::optional<CapturedFrame> last;
    for (const QByteArray &unit : small) {
        auto frame = runTask(worker->decode(unit, 320, 240));
        if (frame)
            last = std::move(frame);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->width, 320);
    EXPECT_EQ(last->height, 240);
    EXPECT_LT(meanAbsoluteDifference(last->rgba, picture(320, 240, int(small.size()) - 1)), 8.0);

    // The first unit of the new size carries its header: a new decoder at once.
    auto resized = runTask(worker->decode(large[0], 640, 360));
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 640);
    EXPECT_LT(meanAbsoluteDifference(resized->rgba, picture(640, 360, 0)), 8.0);

    // Pictures for the screen come in the order Qt draws without converting, colours intact.
    auto shown = runTask(worker->decodeToPicture(large[1], 640, 360, QSize(640, 360)));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->picture.format(), QImage::Format_RGB32);
    const QImage asRgbx = shown->picture.convertToFormat(QImage::Format_RGBX8888);
    const QByteArray shownBytes(reinterpret_cast<const char *>(asRgbx.constBits()), asRgbx.sizeInBytes());
    EXPECT_LT(meanAbsoluteDifference(shownBytes, picture(640, 360, 1)), 8.0);

    // Garbage for a known size is no picture, not a failure.
    EXPECT_EQ(runTask(worker->decode(QByteArray(64, char(0x5a)), 640, 360)), std::nullopt);

    const auto unknown = runTask(worker->request(QStringLiteral("scale"), {}, 1, 1));
    EXPECT_EQ(std::get<QString>(unknown), QStringLiteral("Unknown decode operation: scale"));

    worker->close();
    try {
        runTask(worker->decode(small[0], 320, 240));
        ADD_FAILURE() << "a closed worker decoded";
    } catch (const OstrelError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Screen decoder worker is closed"));
    }
    EXPECT_TRUE(ScreenDecoderWorker::waitForAllWorkersToEnd(std::chrono::seconds(5)));
}

TEST(DecoderWorkerStart, FailsWithTheProductsTextWithoutACore)
{
    try {
        runTask(ScreenDecoderWorker::start([] { return std::unique_ptr<NativeDesktopCore>(); }));
        ADD_FAILURE() << "a worker started without a core";
    } catch (const OstrelError &error) {
        EXPECT_EQ(error.message(), QString::fromUtf8("No fue posible iniciar el decodificador nativo."));
    }
}

} // namespace
} // namespace ostrel::test
