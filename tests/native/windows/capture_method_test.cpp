// The capture method's decisions, over the HRESULTs Desktop Duplication answers. Wine never gets
// past "not implemented", so this is where the other answers are tried.
#include "capture_method.h"

#include <gtest/gtest.h>

namespace ostrel::native {
namespace {

using Clock = CaptureMethodChooser::Clock;
namespace hr = hresult;

struct UnavailableCase {
    const char *name;
    std::int32_t result;
    CaptureStep step;
    CaptureMethod later;   // the method well after the retry time
};

class WhenDuplicationIsUnavailable : public ::testing::TestWithParam<UnavailableCase> {};

TEST_P(WhenDuplicationIsUnavailable, FallsBackOrWaits)
{
    const UnavailableCase c = GetParam();
    CaptureMethodChooser chooser;
    const Clock::time_point start{};
    ASSERT_EQ(chooser.method(start), CaptureMethod::duplication);
    EXPECT_EQ(chooser.duplicationUnavailable(c.result, start), c.step);
    EXPECT_TRUE(chooser.recreateDuplication());
    const CaptureMethod now = c.step == CaptureStep::useGdi ? CaptureMethod::gdi
                                                            : CaptureMethod::duplication;
    EXPECT_EQ(chooser.method(start), now);
    EXPECT_EQ(chooser.method(start + CaptureMethodChooser::kRetryDuplication - std::chrono::milliseconds(1)),
              now);
    EXPECT_EQ(chooser.method(start + CaptureMethodChooser::kRetryDuplication), c.later);
}

INSTANTIATE_TEST_SUITE_P(
    Results, WhenDuplicationIsUnavailable,
    ::testing::Values(
        // For good: the system or the driver has no duplication (Wine answers E_NOTIMPL).
        UnavailableCase{"NotImplemented", hr::kNotImplemented, CaptureStep::useGdi, CaptureMethod::gdi},
        UnavailableCase{"Unsupported", hr::kUnsupported, CaptureStep::useGdi, CaptureMethod::gdi},
        UnavailableCase{"NoInterface", hr::kNoInterface, CaptureStep::useGdi, CaptureMethod::gdi},
        UnavailableCase{"NotFound", hr::kNotFound, CaptureStep::useGdi, CaptureMethod::gdi},
        // The secure desktop: no picture now, duplication again at once.
        UnavailableCase{"AccessDenied", hr::kAccessDenied, CaptureStep::noFrame, CaptureMethod::duplication},
        UnavailableCase{"DxgiAccessDenied", hr::kDxgiAccessDenied, CaptureStep::noFrame, CaptureMethod::duplication},
        // For now: GDI, then duplication again.
        UnavailableCase{"NotCurrentlyAvailable", hr::kNotCurrentlyAvailable, CaptureStep::useGdi, CaptureMethod::duplication},
        UnavailableCase{"SessionDisconnected", hr::kSessionDisconnected, CaptureStep::useGdi, CaptureMethod::duplication},
        UnavailableCase{"DeviceRemoved", hr::kDeviceRemoved, CaptureStep::useGdi, CaptureMethod::duplication},
        UnavailableCase{"OutOfMemory", hr::kOutOfMemory, CaptureStep::useGdi, CaptureMethod::duplication}),
    [](const ::testing::TestParamInfo<UnavailableCase> &info) { return std::string(info.param.name); });

TEST(CaptureMethodChooser, LostAccessMeansNoPictureUntilTheNewDuplicationGivesOne)
{
    CaptureMethodChooser chooser;
    const Clock::time_point now{};
    // Desktop switches may come one after another; each only costs a picture.
    for (int i = 0; i < 2 * CaptureMethodChooser::kFailuresBeforeGdi; ++i) {
        EXPECT_EQ(chooser.frameFailed(hr::kAccessLost, now), CaptureStep::noFrame);
        EXPECT_TRUE(chooser.recreateDuplication());
        EXPECT_EQ(chooser.method(now), CaptureMethod::duplication);
    }
    chooser.frameTaken();
    EXPECT_FALSE(chooser.recreateDuplication());
    // No new image is no failure.
    EXPECT_EQ(chooser.frameFailed(hr::kWaitTimeout, now), CaptureStep::keepPicture);
    EXPECT_FALSE(chooser.recreateDuplication());
}

TEST(CaptureMethodChooser, RepeatedFrameFailuresFallBackToGdiForAWhile)
{
    CaptureMethodChooser chooser;
    const Clock::time_point now{};
    for (int i = 1; i < CaptureMethodChooser::kFailuresBeforeGdi; ++i) {
        EXPECT_EQ(chooser.frameFailed(hr::kDeviceRemoved, now), CaptureStep::noFrame);
        EXPECT_EQ(chooser.method(now), CaptureMethod::duplication);
    }
    EXPECT_EQ(chooser.frameFailed(hr::kDeviceRemoved, now), CaptureStep::useGdi);
    EXPECT_EQ(chooser.method(now), CaptureMethod::gdi);
    EXPECT_EQ(chooser.method(now + CaptureMethodChooser::kRetryDuplication), CaptureMethod::duplication);

    // A frame between failures starts the count again.
    CaptureMethodChooser other;
    for (int i = 0; i < 3 * CaptureMethodChooser::kFailuresBeforeGdi; ++i) {
        EXPECT_EQ(other.frameFailed(hr::kInvalidCall, now), CaptureStep::noFrame);
        other.frameTaken();
    }
    EXPECT_EQ(other.method(now), CaptureMethod::duplication);
}

TEST(CaptureMethodChooser, RotatedOutputsUseGdi)
{
    CaptureMethodChooser chooser;
    chooser.outputRotated();
    EXPECT_EQ(chooser.method(Clock::time_point{} + std::chrono::hours(1)), CaptureMethod::gdi);
}

} // namespace
} // namespace ostrel::native
