// The capture worker against the real core on a private X server: message handling, encoder
// life, time limits and closing.

#include "core/screen_capture_worker.h"

#include "base/errors.h"
#include "core/native_desktop_core.h"
#include "host/adaptive_video_quality.h"

#include "support/coro_test.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <QString>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace ostrel {
namespace {

using test::runTask;
using namespace std::chrono_literals;

// The worker thread opens its X connection from DISPLAY when it first captures.
class DisplayEnvironment {
public:
    // Changes DISPLAY for the whole process, so the object must exist before a worker makes its
    // first capture and outlive the captures that need it.
    explicit DisplayEnvironment(const std::string &display)
    {
        // The old value is copied before setenv, because the pointer from getenv may no longer be
        // valid after the variable changes.
        if (const char *previous = std::getenv("DISPLAY"))
            m_previous = previous;
        setenv("DISPLAY", display.c_str(), 1);
    }
    // An empty saved value means there is nothing to put back, so DISPLAY is then removed rather
    // than set to an empty text.
    ~DisplayEnvironment()
    {
        if (m_previous.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", m_previous.c_str(), 1);
    }

private:
    std::string m_previous;
};

std::unique_ptr<ScreenCaptureWorker> startWorker()
{
    return runTask(ScreenCaptureWorker::start(), 10s);
}

// Rethrows the stored exception because that is the only way to reach its type. The pointer must
// not be null, which holds for a caller inside a catch block. An exception of neither type passes
// on to the caller.
QString failureText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const OstrelError &failure) {
        return failure.message();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    }
}

// Runs a task that is expected to fail and returns its message. A task that succeeds gives a fixed
// text instead, so a comparison with the expected message fails readably.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task), 10s);
    } catch (...) {
        return failureText(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

// The order of the members matters. The X server must run before DISPLAY can name it and before
// the pattern window can connect; destruction goes the other way, so the window closes while its
// server is still there.
class CaptureWorkerTest : public ::testing::Test {
protected:
    // A blue background over the full 640x480 screen with one yellow rectangle, 200 wide and 150
    // high from (100, 100), so it covers x 100 to 299 and y 100 to 249.
    CaptureWorkerTest()
        : m_display(640, 480), m_environment(m_display.name()),
          m_pattern(m_display.name(), 0, 0, 640, 480, {20, 40, 200},
                    {{100, 100, 200, 150, {250, 200, 10}}})
    {
    }

    test::XvfbDisplay m_display;
    DisplayEnvironment m_environment;
    test::PatternWindow m_pattern;
};

// Needs no display, since the start already fails while loading the core. The caller sees the
// fixed product text, not the loader's own reason, and the thread of the failed start must end as
// well.
TEST(CaptureWorkerStartTest, CoreThatDoesNotLoadFailsWithTheProductText)
{
    const QString failure = failureOf(ScreenCaptureWorker::start(
        [] { return NativeDesktopCore::tryLoad(QStringLiteral("/nonexistent/libostreldesk_core.so")); }));
    EXPECT_EQ(failure, QString::fromUtf8("No fue posible iniciar el capturador nativo."));
    EXPECT_TRUE(ScreenCaptureWorker::waitForAllWorkersToEnd(5s));
}

TEST_F(CaptureWorkerTest, CapturesEncodedPictureThatDecodesToTheScreen)
{
    auto worker = startWorker();
    const std::optional<EncodedFrame> frame = runTask(worker->captureAndEncode(0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 640);
    EXPECT_EQ(frame->height, 480);
    EXPECT_TRUE(isKeyframeAccessUnit(frame->accessUnit)) << "a new encoder starts with an IDR";

    auto core = NativeDesktopCore::tryLoad();
    ASSERT_TRUE(core);
    // One access unit serves both as the source of the decoder's header and as the picture to
    // decode. That works because the first unit of a new encoder is a keyframe that brings its
    // parameter sets along.
    const std::int64_t decoder = core->videoDecoderCreateWithHeader(frame->accessUnit, 640, 480, 60);
    ASSERT_NE(decoder, 0);
    const auto picture = core->videoDecoderDecode(decoder, frame->accessUnit);
    // Destroyed before the picture is checked, so a failed assertion cannot return early and leave
    // the decoder open.
    core->videoDecoderDestroy(decoder);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 640);
    // Reads one RGBA pixel with a fixed row length of 640, hence the width assertion before it.
    // Pixel (200, 170) starts at byte (170 * 640 + 200) * 4 = 436000.
    const auto pixel = [&](int x, int y) {
        const auto *p = reinterpret_cast<const quint8 *>(picture->rgba.constData()) + (y * 640 + x) * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // Lossy coding and the colour conversion shift values a little, so each channel may be off by
    // 24: for a wanted 200, 176 passes and 175 does not.
    const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(got[i] - want[i]) > 24)
                return false;
        return true;
    };
    // Both points lie well away from the edges of the rectangle, where compression would blend the
    // two colours: the first is background, the second inside it.
    EXPECT_TRUE(near(pixel(20, 20), {20, 40, 200}));
    EXPECT_TRUE(near(pixel(200, 170), {250, 200, 10}));
}

// The encoder cannot be seen from here, so the kind of picture stands in for it: a new encoder
// begins with a keyframe, while one that is reused goes on with dependent pictures.
TEST_F(CaptureWorkerTest, EncoderIsReplacedOnlyWhenTheBitRateOrTheQualityChanges)
{
    auto worker = startWorker();
    ASSERT_TRUE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit));
    EXPECT_FALSE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit))
        << "same size, same bit rate: the encoder is reused";

    runTask(worker->setBitrate(ScreenCaptureWorker::kDefaultBitrate));
    EXPECT_FALSE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit))
        << "the bit rate the encoder already has";

    runTask(worker->setBitrate(5'000'000));
    EXPECT_TRUE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit))
        << "a new bit rate means a new encoder at the next capture";
    EXPECT_FALSE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit));

    // This step shows only that the request yields a keyframe. It cannot tell a reused encoder
    // from a new one, since both would give the same result.
    runTask(worker->requestKeyframe());
    EXPECT_TRUE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit));

    runTask(worker->setQuality(23));
    EXPECT_TRUE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit))
        << "a constant quality means a new encoder at the next capture";
    EXPECT_FALSE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit));
    runTask(worker->setQuality(23));
    EXPECT_FALSE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit))
        << "the quality the encoder already has";
    // Zero switches constant quality off. That is a change from 23, so it too costs a new encoder.
    runTask(worker->setQuality(0));
    EXPECT_TRUE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit))
        << "back to spending the bit rate";
}

TEST_F(CaptureWorkerTest, RepliesOfTheMessageProtocol)
{
    auto worker = startWorker();
    using Reply = ScreenCaptureWorker::Reply;
    // Sends a raw operation name and returns the reply unchanged: a number when the operation was
    // carried out, a text when it failed. No exception is raised for a failure text at this level.
    const auto ask = [&](const char *operation, std::optional<std::int64_t> value) {
        return runTask(worker->request(QString::fromLatin1(operation), value, 2s));
    };
    EXPECT_EQ(ask("keyframe", 0), Reply(std::int64_t(0))) << "before any capture: no encoder to ask";
    struct BitrateCase {
        std::optional<std::int64_t> value;
        std::int64_t taken;
    };
    // A rate that is missing, zero or negative falls back to 24,000,000, and the reply names the
    // rate taken. Positive values are taken as they are, even 1.
    for (const BitrateCase &c : {BitrateCase{0, 24'000'000}, BitrateCase{std::nullopt, 24'000'000},
                                 BitrateCase{-7, 24'000'000}, BitrateCase{1, 1},
                                 BitrateCase{12'000'000, 12'000'000}}) {
        EXPECT_EQ(ask("bitrate", c.value), Reply(c.taken)) << (c.value ? *c.value : -1);
    }
    // A rate factor x264 takes, else none (0: the encoder spends its bit rate).
    for (const BitrateCase &c : {BitrateCase{23, 23}, BitrateCase{1, 1}, BitrateCase{51, 51}, BitrateCase{52, 0},
                                 BitrateCase{-1, 0}, BitrateCase{0, 0}, BitrateCase{std::nullopt, 0}}) {
        // The -1 is only for the failure message, where a missing value therefore looks the same
        // as the real -1 case.
        EXPECT_EQ(ask("quality", c.value), Reply(c.taken)) << (c.value ? *c.value : -1);
    }
    // An unknown name is answered with a text that repeats it, so the sender is not left waiting
    // for its deadline.
    EXPECT_EQ(ask("paint", 3), Reply(QStringLiteral("Unknown capture operation: paint")));
    EXPECT_EQ(ask("", std::nullopt), Reply(QStringLiteral("Unknown capture operation: ")));
    EXPECT_EQ(ask("capture", 4),
              Reply(QStringLiteral("Screen capture failed: Screen capture failed with code 3")))
        << "a monitor the display does not have";
    // The typed call turns the failure text of the same reply into an exception with that message.
    EXPECT_EQ(failureOf(worker->captureAndEncode(4)),
              QStringLiteral("Screen capture failed: Screen capture failed with code 3"));
}

// Nobody can receive an answer to the first message. The reply of 9 to the second shows that the
// worker thread survived it and kept taking messages.
TEST_F(CaptureWorkerTest, MessageWithoutReplySlotIsIgnoredAndTheQueueGoesOn)
{
    auto worker = startWorker();
    worker->postWithoutReplySlot(QStringLiteral("bitrate"), 7);
    EXPECT_EQ(runTask(worker->request(QStringLiteral("bitrate"), 9, 2s)),
              ScreenCaptureWorker::Reply(std::int64_t(9)));
}

TEST_F(CaptureWorkerTest, OverlappingRequestsGetTheirOwnReplies)
{
    auto worker = startWorker();
    std::vector<std::int64_t> answers(4, -1);
    // All four requests are started before the first wait, because a QCoro task runs as soon as it
    // is called. They are then awaited in another order, third, first, capture, second, so replies
    // matched by order of waiting would land in the wrong slots.
    auto askAll = [&]() -> QCoro::Task<void> {
        auto first = worker->request(QStringLiteral("bitrate"), 1000, 2s);
        auto capture = worker->captureAndEncode(0);
        auto second = worker->request(QStringLiteral("bitrate"), 2000, 2s);
        auto third = worker->request(QStringLiteral("bitrate"), 3000, 2s);
        // std::get throws if the reply is a failure text, so an error cannot pass for an answer.
        answers[2] = std::get<std::int64_t>(co_await std::move(third));
        answers[0] = std::get<std::int64_t>(co_await std::move(first));
        const auto frame = co_await std::move(capture);
        answers[3] = frame ? frame->width : 0;
        answers[1] = std::get<std::int64_t>(co_await std::move(second));
    };
    runTask(askAll());
    EXPECT_EQ(answers, (std::vector<std::int64_t>{1000, 2000, 3000, 640}));
}

TEST_F(CaptureWorkerTest, RequestPastItsDeadlineTimesOut)
{
    auto worker = startWorker();
    bool timedOut = false;
    try {
        // With a limit of zero the deadline passes before a capture can finish. Only TimeoutError
        // is caught, so any other failure ends the test as an error.
        runTask(worker->request(QStringLiteral("capture"), 0, 0ms));
    } catch (const TimeoutError &) {
        timedOut = true;
    }
    EXPECT_TRUE(timedOut);
    // The late reply goes nowhere; the next request gets its own.
    EXPECT_EQ(runTask(worker->request(QStringLiteral("bitrate"), 5, 2s)),
              ScreenCaptureWorker::Reply(std::int64_t(5)));
}

TEST_F(CaptureWorkerTest, ClosedWorkerRefusesCapturesAndIgnoresControlRequests)
{
    auto worker = startWorker();
    // A capture under way when the worker closes fails at once instead of running into its limit.
    std::optional<QString> pendingFailure;
    // A named lambda: the coroutine keeps referring to it while it waits.
    const auto waitForCapture = [&]() -> QCoro::Task<void> {
        try {
            co_await worker->captureAndEncode(0);
            pendingFailure = QStringLiteral("(no failure)");
        } catch (const OstrelError &error) {
            pendingFailure = error.message();
        }
    };
    // The coroutine runs up to its first wait right here, so the capture is already pending when
    // close() is called on the next line.
    auto pending = waitForCapture();
    worker->close();
    ASSERT_TRUE(test::spinUntil([&] { return pendingFailure.has_value(); }, 1s));
    EXPECT_EQ(*pendingFailure, QStringLiteral("Screen capture worker is closed"));
    // Captures after closing are refused with the same message as the pending one, whereas the
    // control requests below finish quietly, well within their short limit.
    EXPECT_EQ(failureOf(worker->captureAndEncode(0)), QStringLiteral("Screen capture worker is closed"));
    runTask(worker->requestKeyframe(), 100ms);
    runTask(worker->setBitrate(1), 100ms);
    // Closing a second time must do no harm.
    worker->close();
    EXPECT_TRUE(worker->isClosed());
    EXPECT_TRUE(ScreenCaptureWorker::waitForAllWorkersToEnd(5s));
}

TEST(CaptureWorkerMonitorsTest, PictureOfAnotherSizeGetsANewEncoder)
{
    // Two monitors side by side with different sizes, so the monitor number alone decides the
    // picture size: 0 gives 800x600 and 1 gives 640x480.
    test::DummyXorgDisplay display({{"left", 0, 0, 800, 600}, {"right", 800, 0, 640, 480}});
    DisplayEnvironment environment(display.name());
    auto worker = startWorker();
    const auto first = runTask(worker->captureAndEncode(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(std::pair(first->width, first->height), std::pair(800, 600));
    // Shows that the encoder is being reused before the switch, so the keyframe from the other
    // monitor must come from the change of size.
    EXPECT_FALSE(isKeyframeAccessUnit(runTask(worker->captureAndEncode(0))->accessUnit));
    const auto second = runTask(worker->captureAndEncode(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(std::pair(second->width, second->height), std::pair(640, 480));
    EXPECT_TRUE(isKeyframeAccessUnit(second->accessUnit));
}

} // namespace
} // namespace ostrel
