// The host's and the viewer's video path through the core: change tracking, the one-pass
// capture into the encoder, and decoding into a caller's picture.
#include "native_test_support.h"

#include "base/errors.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <QImage>

#include <chrono>
#include <cmath>
#include <thread>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using Kind = NativeDesktopCore::CaptureEncodeResult::Kind;

// Peak signal-to-noise ratio of two RGBA pictures of the same size, over R, G and B.
double psnr(const uchar *a, qsizetype strideA, const uchar *b, qsizetype strideB, int width, int height)
{
    // Alpha is left out (c stops at 2), so pictures that differ only in the fourth byte count as
    // equal. Each row is reached through its own stride, which lets a padded picture be compared
    // with a tight one.
    double squared = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = double(a[y * strideA + x * 4 + c]) - double(b[y * strideB + x * 4 + c]);
                squared += d * d;
            }
    const double mse = squared / (double(width) * height * 3);
    // Identical pictures would divide by zero, so they get 99. That is not a ceiling: one channel
    // off by one in a 1280x720 picture gives about 112 dB. A difference of 1 in every channel
    // gives 48 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double psnr(const CapturedFrame &a, const CapturedFrame &b)
{
    // Both strides are taken as tight rows of width * 4 bytes. The loop bounds come from a alone,
    // so b must be at least as large.
    return psnr(reinterpret_cast<const uchar *>(a.rgba.constData()), qsizetype(a.width) * 4,
                reinterpret_cast<const uchar *>(b.rgba.constData()), qsizetype(b.width) * 4, a.width, a.height);
}

// A screen with detail in every channel: bands of colour, thin lines and small blocks.
std::vector<ColorRect> busyScreen(int width, int height)
{
    std::vector<ColorRect> rects;
    // The extra pixel of width closes the gaps that integer division leaves. At width 1280, band 2
    // starts at 106 and band 3 at 160; 1280 / 24 = 53 would end band 2 at 159 and let the
    // background show through.
    for (int i = 0; i < 24; ++i)
        rects.push_back({i * width / 24, 0, width / 24 + 1, height / 2,
                         {std::uint8_t(i * 10), std::uint8_t(255 - i * 9), std::uint8_t((i * 53) % 256)}});
    // Lines are 2 pixels high and 5 apart, so 3 rows of background stay between them. The last one
    // starts at height / 2 + 195, which at 1280x720 is row 555, and none reaches past x = 858.
    for (int line = 0; line < 40; ++line)
        rects.push_back({20 + (line * 37) % 300, height / 2 + line * 5, 40 + (line * 91) % 500, 2,
                         {30, std::uint8_t(line * 6), 90}});
    // An odd-sized block touching the last row and column, so the picture's far edge holds detail
    // too.
    rects.push_back({width - 3, height - 3, 3, 3, {250, 250, 10}});
    return rects;
}

// The one decoded picture of a keyframe.
std::optional<CapturedFrame> decodeKeyframe(NativeDesktopCore &core, const QByteArray &unit, int width, int height)
{
    // The same unit serves twice: its header sets up the decoder, then it is decoded as the first
    // picture. It must therefore be a keyframe, which is why callers pass the first unit of a
    // fresh encoder.
    const std::int64_t decoder = core.videoDecoderCreateWithHeader(unit, width, height, 60);
    if (!decoder)
        return std::nullopt;
    std::optional<CapturedFrame> picture = core.videoDecoderDecode(decoder, unit);
    // The picture outlives the decoder, so its bytes are made its own before the decoder is
    // destroyed.
    if (picture)
        picture->rgba.detach();
    core.videoDecoderDestroy(decoder);
    return picture;
}

TEST(NativeChangeTracking, ReportsWhereTheScreenChangedSinceTheLastCapture)
{
    XvfbDisplay display(640, 480);
    PatternWindow screen(display.name(), 0, 0, 640, 480, {20, 40, 200}, {{100, 100, 200, 150, {250, 200, 10}}});
    runOnDisplayThread(display.name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        // The answer has three states: no value means changes cannot be tracked, an empty
        // rectangle means nothing changed, and anything else is the area changed since the last
        // capture.
        const auto first = core->displayChangedArea(0);
        ASSERT_TRUE(first) << "Xvfb has the Damage extension";
        EXPECT_GE(first->width(), 640) << "never captured: changed all over";

        ASSERT_TRUE(core->captureRgbaDisplay(0));
        EXPECT_EQ(core->displayChangedArea(0), QRect()) << "nothing moved since the capture";
        // Only a capture clears the record; a query leaves it as it was. The polling loop below
        // relies on that.
        EXPECT_EQ(core->displayChangedArea(0), QRect()) << "asking again changes nothing";
        const std::optional<int> descriptor = core->displayChangeDescriptor(0);
        ASSERT_TRUE(descriptor);
        EXPECT_GE(*descriptor, 0) << "still: a descriptor to wait on";

        // A change in one corner, reported once the server has told the tracker.
        screen.fill({630, 470, 10, 10, {255, 255, 255}});
        // The fill reaches the tracker through the X server, so it may not show at the first
        // query. The loop stops at the first non-empty answer, and that answer must already be the
        // whole 10x10 corner; the 20 seconds are only an upper limit.
        std::optional<QRect> area;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            area = core->displayChangedArea(0);
            if (area && !area->isEmpty())
                break;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(area);
        EXPECT_EQ(*area, QRect(630, 470, 10, 10));
        EXPECT_EQ(core->displayChangeDescriptor(0), -1) << "a change is known: capture, do not wait";

        // The one-pass capture resets the record just the same.
        const auto probe = core->captureEncodeDisplay(0, 0);
        EXPECT_EQ(probe.kind, Kind::sizeMismatch) << "a size probe reads no pixels";
        // The probe took no picture, so the change must still be pending. Clearing it here would
        // lose an update that nobody has captured.
        EXPECT_EQ(core->displayChangedArea(0), QRect(630, 470, 10, 10));
        const std::int64_t encoder = core->videoEncoderCreate(640, 480, 60, 8'000'000);
        ASSERT_EQ(core->captureEncodeDisplay(encoder, 0).kind, Kind::encoded);
        core->videoEncoderDestroy(encoder);
        EXPECT_EQ(core->displayChangedArea(0), QRect());
        // The record is kept per monitor: the captures of monitor 0 above must not mark monitor 1
        // as seen.
        EXPECT_GE(core->displayChangedArea(1)->width(), 640) << "a monitor never captured";
    });
}

TEST(NativeOnePassCapture, GivesTheSamePictureAsCaptureThenEncode)
{
    constexpr int width = 1280, height = 720;
    XvfbDisplay display(width, height);
    PatternWindow screen(display.name(), 0, 0, width, height, {200, 200, 200}, busyScreen(width, height));
    runOnDisplayThread(display.name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        ASSERT_TRUE(core->canCaptureEncode());

        // The size protocol: no encoder, or one of another size, gets the size and no unit.
        const auto probe = core->captureEncodeDisplay(0, 0);
        EXPECT_EQ(probe.kind, Kind::sizeMismatch);
        EXPECT_EQ(QSize(probe.width, probe.height), QSize(width, height));
        // A live encoder of the wrong size is an ordinary answer, so a caller can learn the new
        // size and create a fitting encoder. A handle that is no longer valid throws instead, as
        // does an unknown monitor.
        const std::int64_t other = core->videoEncoderCreate(640, 480, 60, 8'000'000);
        EXPECT_EQ(core->captureEncodeDisplay(other, 0).kind, Kind::sizeMismatch);
        core->videoEncoderDestroy(other);
        EXPECT_THROW(core->captureEncodeDisplay(other, 0), OstrelError) << "a destroyed encoder";
        EXPECT_THROW(core->captureEncodeDisplay(0, 3), OstrelError) << "no such monitor";

        // Two encoders with the same settings, one for each path, so that both units are first
        // pictures and each can be decoded alone. With one shared encoder the second unit could
        // depend on the first.
        const std::int64_t oldPath = core->videoEncoderCreate(width, height, 60, 24'000'000);
        const std::int64_t onePass = core->videoEncoderCreate(width, height, 60, 24'000'000);
        const auto captured = core->captureRgbaDisplay(0);
        ASSERT_TRUE(captured);
        const QByteArray oldUnit = core->videoEncoderEncode(oldPath, captured->rgba);
        const auto result = core->captureEncodeDisplay(onePass, 0);
        core->videoEncoderDestroy(oldPath);
        core->videoEncoderDestroy(onePass);
        ASSERT_EQ(result.kind, Kind::encoded);
        EXPECT_EQ(QSize(result.width, result.height), QSize(width, height));

        const auto viaRgba = decodeKeyframe(*core, oldUnit, width, height);
        const auto direct = decodeKeyframe(*core, result.accessUnit, width, height);
        ASSERT_TRUE(viaRgba);
        ASSERT_TRUE(direct);
        // 40 dB allows a mean squared error of about 6.5, roughly 2.5 levels per channel, between
        // the two paths. The check against the raw capture allows about 65, because that one also
        // includes the loss from encoding.
        EXPECT_GE(psnr(*viaRgba, *direct), 40.0);
        EXPECT_GE(psnr(*captured, *direct), 30.0) << "and both show the screen";
    });
}

TEST(NativeDecodeInto, ConvertsAndScalesIntoTheCallersPicture)
{
    constexpr int width = 1280, height = 720;
    XvfbDisplay display(width, height);
    PatternWindow screen(display.name(), 0, 0, width, height, {200, 200, 200}, busyScreen(width, height));
    runOnDisplayThread(display.name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        ASSERT_TRUE(core->canDecodeInto());
        const std::int64_t encoder = core->videoEncoderCreate(width, height, 60, 24'000'000);
        const auto captured = core->captureRgbaDisplay(0);
        ASSERT_TRUE(captured);
        const QByteArray unit = core->videoEncoderEncode(encoder, captured->rgba);
        core->videoEncoderDestroy(encoder);
        const auto reference = decodeKeyframe(*core, unit, width, height);
        ASSERT_TRUE(reference);
        // The image wraps the bytes of reference without copying them, so reference must stay
        // alive and unchanged while the cases run.
        const QImage referenceImage(reinterpret_cast<const uchar *>(reference->rgba.constData()), width, height,
                                    QImage::Format_RGBX8888);

        struct Case {
            QSize target;
            double minimumPsnr; // against the full-size decode scaled by Qt
        };
        // Same size, two reductions (0.75 and 0.3125) and one enlargement (1.25), all with the
        // source's proportions. The scaled floors are loose because the core's filter need not
        // match Qt's. At full size, 99 dB leaves room for a total squared error of only about 22
        // over the whole picture.
        for (const Case &c : {Case{{width, height}, 99.0}, Case{{960, 540}, 28.0}, Case{{400, 225}, 24.0},
                              Case{{1600, 900}, 28.0}}) {
            SCOPED_TRACE(c.target.width());
            const std::int64_t decoder = core->videoDecoderCreateWithHeader(unit, width, height, 60);
            // A stride wider than a row: rows must land where the caller says.
            QImage picture(c.target.width() + 8, c.target.height(), QImage::Format_RGBX8888);
            // The black fill is what makes a write past the row visible. For a target 960 wide the
            // image is 968 wide, and the last check of the loop reads pixel 964, in the middle of
            // the padding.
            picture.fill(Qt::black);
            const auto size = core->videoDecoderDecodeInto(decoder, unit, picture.bits(), picture.bytesPerLine(),
                                                           c.target.width(), c.target.height());
            core->videoDecoderDestroy(decoder);
            // The size returned is that of the stream, not of the scaled target.
            ASSERT_EQ(size, QSize(width, height));
            // The window system's order: the same pixels, B, G, R in memory.
            const std::int64_t bgrxDecoder = core->videoDecoderCreateWithHeader(unit, width, height, 60);
            QImage bgrx(c.target, QImage::Format_RGB32);
            EXPECT_EQ(core->videoDecoderDecodeInto(bgrxDecoder, unit, bgrx.bits(), bgrx.bytesPerLine(),
                                                   c.target.width(), c.target.height(),
                                                   NativeDesktopCore::PixelOrder::bgrx),
                      QSize(width, height));
            core->videoDecoderDestroy(bgrxDecoder);
            // pixel() turns both formats into the same colour value, so the comparison ignores the
            // byte order and counts only real differences in colour.
            int differing = 0;
            for (int y = 0; y < c.target.height(); ++y)
                for (int x = 0; x < c.target.width(); ++x)
                    differing += bgrx.pixel(x, y) != picture.pixel(x, y);
            EXPECT_EQ(differing, 0);
            const QImage expected =
                referenceImage.scaled(c.target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            EXPECT_GE(psnr(picture.constBits(), picture.bytesPerLine(), expected.constBits(), expected.bytesPerLine(),
                           c.target.width(), c.target.height()),
                      c.minimumPsnr);
            EXPECT_EQ(picture.pixel(c.target.width() + 4, 0), qRgb(0, 0, 0)) << "nothing past the row";
        }

        // A damaged unit gives no picture and leaves the buffer alone.
        const std::int64_t decoder = core->videoDecoderCreateWithHeader(unit, width, height, 60);
        QImage untouched(64, 36, QImage::Format_RGBX8888);
        untouched.fill(Qt::red);
        const QByteArray garbage(4000, '\x55');
        EXPECT_FALSE(core->videoDecoderDecodeInto(decoder, garbage, untouched.bits(), untouched.bytesPerLine(), 64, 36));
        // The unit is a good one here; 64 pixels need 256 bytes per row and the stride offers 8.
        // The call must refuse before writing, or rows would overwrite each other.
        EXPECT_FALSE(core->videoDecoderDecodeInto(decoder, unit, untouched.bits(), 8, 64, 36)) << "stride too small";
        core->videoDecoderDestroy(decoder);
        EXPECT_EQ(untouched.pixel(10, 10), qRgb(255, 0, 0));
    });
}

TEST(NativeOptionalEntries, ALibraryWithoutThemStillLoadsAndSaysSo)
{
    // This stub has the required entry points and none of the optional ones, so loading must
    // succeed and each optional feature must report itself absent.
    auto core = NativeDesktopCore::tryLoad(QCoreApplication::applicationDirPath() +
                                           QStringLiteral("/libod_stub_core_required_only.so"));
    ASSERT_TRUE(core);
    EXPECT_FALSE(core->canCaptureEncode());
    EXPECT_FALSE(core->canDecodeInto());
    EXPECT_FALSE(core->canDecodeIntoBgrx());
    EXPECT_FALSE(core->canCreateCappedEncoder());
    // 0 is the handle that means no encoder, so a caller can treat a missing entry point like a
    // failed creation.
    EXPECT_EQ(core->videoEncoderCreateCapped(64, 36, 60, 1'000'000, 23), 0);
    EXPECT_EQ(core->displayChangedArea(0), std::nullopt) << "cannot track: capture as before";
    EXPECT_EQ(core->displayChangeDescriptor(0), std::nullopt) << "nothing to wait on: keep looking";
    // The same arguments are a valid size probe on the real core. Here they must throw, since a
    // size mismatch would send the caller off to create an encoder it could never use.
    EXPECT_THROW(core->captureEncodeDisplay(0, 0), OstrelError);
    uchar pixel[4] = {};
    // Buffer, stride and size are valid for one pixel, and handle 1 was never created, so the
    // empty answer has to come from the missing entry point.
    EXPECT_EQ(core->videoDecoderDecodeInto(1, QByteArray("x"), pixel, 4, 1, 1), std::nullopt);
    EXPECT_EQ(core->videoDecoderDecodeInto(1, QByteArray("x"), pixel, 4, 1, 1, NativeDesktopCore::PixelOrder::bgrx),
              std::nullopt);
}

} // namespace
} // namespace ostrel::test
