// The core's contract through its C entry points, one source for every backend: the Linux build
// runs it on a private Xvfb, the Windows build under Wine (scripts/windows/wine-run gives each run
// a private prefix and display). Whatever a backend does inside, these answers must be the same.
#include "core_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <poll.h>
#endif

namespace ostrel::test {
namespace {

// Calls the core library through its C functions and checks what they answer: identity texts,
// protected secrets, the video codec, screen capture, change tracking and input. The helpers wrap
// the recurring steps, so that a buffer given out by the core is copied into a vector and handed
// back before a test looks at it. The codec tests draw a synthetic picture, encode it, read the
// unit types in the stream and compare the decoded picture with the original. The desktop tests
// share one display for their whole suite, and the core's state lives on between tests in the same
// process. In the change tests the order of calls matters, because a capture is what makes a known
// change go away.
const CoreLibrary &core()
{
    return CoreLibrary::get();
}

// Sets a variable for this process, or removes it when value is null. The null case needs its own
// branch on Linux because setenv must not be given a null value, while the Windows call itself
// takes null as a removal.
void setVariable(const char *name, const char *value)
{
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

// A picture of flat 16 x 16 blocks (whole macroblocks, so the codec keeps their colours), each
// block's colour from its position.
std::vector<std::uint8_t> blocks(int width, int height)
{
    // Rows are packed without padding, four bytes a pixel, which is the layout the encoder calls
    // in these tests are given.
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t *p = &rgba[(std::size_t(y) * width + x) * 4];
            // The product is taken before the remainder, so each channel stays between 40 and 219
            // and fits in a byte. At x = 80 the block index is 5, 5 * 37 = 185, 185 % 180 = 5, and
            // red is 45.
            p[0] = std::uint8_t(40 + (x / 16) * 37 % 180);
            p[1] = std::uint8_t(40 + (y / 16) * 53 % 180);
            p[2] = std::uint8_t(40 + (x / 16 + y / 16) * 29 % 180);
            p[3] = 255;
        }
    return rgba;
}

// Lists the H.264 unit types of an Annex B stream in the order they appear. Buffers shorter than
// four bytes give an empty list, since the loop bound keeps the read of data[i + 3] inside the
// buffer.
std::vector<int> nalTypes(const std::uint8_t *data, std::int64_t length)
{
    std::vector<int> types;
    for (std::int64_t i = 0; i + 3 < length; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // The low five bits of the byte after the start code are the type: 0x65 & 0x1f = 5. A
            // four-byte start code is found too, one step later, at its second zero.
            types.push_back(data[i + 3] & 0x1f);
            // Together with the loop's own step this moves three bytes on, to the unit's header
            // byte, so a start code is not looked at twice.
            i += 2;
        }
    return types;
}

bool contains(const std::vector<int> &types, int type)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Largest difference of any colour channel between two RGBA pictures of the same size, at the
// centres of the 16 x 16 blocks (edges between blocks blur a little in 4:2:0).
int blockCentreError(const std::vector<std::uint8_t> &a, const std::uint8_t *b, int width,
                     int height)
{
    int worst = 0;
    // A partial block at the right or bottom edge is left out when its centre falls outside. At
    // 161 x 97 the last column starts at x = 160 and would have its centre at 168.
    for (int y = 8; y < height; y += 16)
        for (int x = 8; x < width; x += 16)
            for (int c = 0; c < 3; ++c) {
                // Only the three colour channels are compared; alpha is skipped. Both pictures
                // must have packed rows of width * 4 bytes.
                const std::size_t i = (std::size_t(y) * width + x) * 4 + c;
                worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
            }
    return worst;
}

// An encoder's first access unit for `picture`, copied out.
std::vector<std::uint8_t> encodeOne(std::int64_t encoder, const std::vector<std::uint8_t> &picture)
{
    // Each call feeds one more picture to the same encoder, so a repeated call gives the stream's
    // next unit, which may depend on the earlier ones. A failure is recorded but does not stop
    // here, because the fatal assertions cannot be used in a function that returns a value.
    _OstrelBytesNative unit{};
    EXPECT_EQ(core().video_encoder_encode(encoder, picture.data(), std::int64_t(picture.size()), &unit),
              OSTRELDESK_STATUS_OK);
    std::vector<std::uint8_t> copy(unit.data, unit.data + unit.length);
    core().bytes_free(&unit);
    return copy;
}

TEST(CoreContract, IdentityTexts)
{
    // Nine digits are taken over as the ID just as they stand.
    setVariable("OSTRELDESK_PEER_ID", "123456789");
    EXPECT_STREQ(core().local_id(), "123456789");
    // The near misses are one digit short, one digit long, and nine characters with a letter among
    // them, so neither the length alone nor the digits alone are enough.
    for (const char *ignored : {"12345678", "1234567890", "12345678x", ""}) {
        setVariable("OSTRELDESK_PEER_ID", ignored);
        // Copied into a string, so the comparison with the second call below does not depend on
        // how long the core keeps its returned text.
        const std::string id = core().local_id();
        EXPECT_NE(id, ignored);
        ASSERT_EQ(id.size(), 9u) << id;
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }));
        EXPECT_NE(id[0], '0');
        EXPECT_EQ(id, core().local_id()) << "the derived ID must not change between calls";
    }
    // The variable would otherwise stay set for the tests that run later in this process.
    setVariable("OSTRELDESK_PEER_ID", nullptr);

    const std::string password = core().temporary_password();
    ASSERT_EQ(password.size(), 8u);
    // The allowed set has 32 characters and leaves out I, O, 0 and 1.
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
    EXPECT_EQ(password, core().temporary_password()) << "one password per load";
    EXPECT_GT(std::strlen(core().core_version()), 0u);
    EXPECT_EQ(core().protocol_version(), 2);
}

class SecretContract : public ::testing::Test {
protected:
    // The Linux key file goes into APPDATA; a private folder keeps the user's own key out of it.
    void SetUp() override
    {
        // The random number keeps runs that share a temporary folder from using each other's key
        // file.
        m_folder = std::filesystem::temp_directory_path() /
                   ("od-contract-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(m_folder);
        setVariable("APPDATA", m_folder.string().c_str());
    }
    void TearDown() override
    {
        setVariable("APPDATA", nullptr);
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Returns the protected form as a vector and gives the core's buffer back. If the call fails
    // and leaves the record zeroed, the result is an empty vector.
    static std::vector<std::uint8_t> protect(const std::vector<std::uint8_t> &plain)
    {
        _OstrelBytesNative out{};
        EXPECT_EQ(core().protect_secret(plain.data(), std::int64_t(plain.size()), &out),
                  OSTRELDESK_STATUS_OK);
        std::vector<std::uint8_t> copy(out.data, out.data + out.length);
        core().bytes_free(&out);
        return copy;
    }

    // Hands the status back instead of checking it, because the callers expect refusals as well as
    // successes. The output is replaced in both cases, so after a refusal it shows whether the
    // core gave anything out.
    static std::int32_t unprotect(const std::vector<std::uint8_t> &form,
                                  std::vector<std::uint8_t> &plain)
    {
        _OstrelBytesNative out{};
        const std::int32_t status =
            core().unprotect_secret(form.data(), std::int64_t(form.size()), &out);
        plain.assign(out.data, out.data + out.length);
        core().bytes_free(&out);
        return status;
    }

    std::filesystem::path m_folder;
};

TEST_F(SecretContract, RoundTripsAndRefusesDamagedForms)
{
    // The texts cover a single byte, characters of several UTF-8 bytes, and a secret much longer
    // than one cipher block.
    for (const std::string &text : {std::string("x"), std::string("contraseña €"),
                                   std::string(1000, '\x7f')}) {
        const std::vector<std::uint8_t> plain(text.begin(), text.end());
        const std::vector<std::uint8_t> form = protect(plain);
        ASSERT_GT(form.size(), plain.size());
        // A single byte can turn up in the form by chance, so looking for it would prove nothing.
        if (plain.size() > 1) {
            EXPECT_TRUE(std::search(form.begin(), form.end(), plain.begin(), plain.end()) ==
                        form.end())
                << "the protected form must not hold the secret in the clear";
        }
        std::vector<std::uint8_t> back;
        ASSERT_EQ(unprotect(form, back), OSTRELDESK_STATUS_OK);
        EXPECT_EQ(back, plain);

        // A changed byte where the form begins, in the encrypted secret at its end, or in its
        // seal, and any cut, is refused; a refusal gives nothing back. (Not any byte at all:
        // Wine's DPAPI leaves its blob's descriptive header fields unchecked, which Windows signs.)
        for (const std::size_t at : {std::size_t(0), form.size() - 17, form.size() - 1}) {
            // A fresh copy each time, so exactly one bit differs from the good form.
            std::vector<std::uint8_t> damaged = form;
            damaged[at] ^= 0x01;
            EXPECT_EQ(unprotect(damaged, back), OSTRELDESK_STATUS_NOT_AUTHENTIC) << "byte " << at;
            EXPECT_TRUE(back.empty());
        }
        const std::vector<std::uint8_t> cut(form.begin(), form.end() - 1);
        EXPECT_EQ(unprotect(cut, back), OSTRELDESK_STATUS_NOT_AUTHENTIC);
    }
}

TEST_F(SecretContract, SaysWhatProtectsTheForms)
{
#if defined(_WIN32)
    EXPECT_EQ(core().secret_protection_kind(), OSTRELDESK_PROTECTION_WINDOWS_USER);
#else
    // Both answers are accepted, so the result does not depend on whether the session running the
    // test has a keyring.
    const std::int32_t kind = core().secret_protection_kind();
    EXPECT_TRUE(kind == OSTRELDESK_PROTECTION_KEY_FILE || kind == OSTRELDESK_PROTECTION_DESKTOP_KEYRING)
        << kind;
#endif
}

TEST_F(SecretContract, RefusesBadArguments)
{
    // Each call below spoils one argument and keeps the others valid, so a refusal can be traced
    // to that argument.
    const std::uint8_t byte = 1;
    _OstrelBytesNative out{};
    EXPECT_EQ(core().protect_secret(&byte, 0, &out), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(core().protect_secret(nullptr, 1, &out), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(core().protect_secret(&byte, 1, nullptr), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(core().unprotect_secret(&byte, -1, &out), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    // A record that still holds a buffer would leak it.
    _OstrelBytesNative filled{const_cast<std::uint8_t *>(&byte), 1, {}};
    // The record points at a local variable, so the core must refuse before it frees or overwrites
    // anything, and the test must not pass this record to bytes_free.
    EXPECT_EQ(core().protect_secret(&byte, 1, &filled), OSTRELDESK_STATUS_INVALID_ARGUMENT);
}

TEST(CodecContract, RoundTripKeepsPictureAndSize)
{
    // An odd size as well: the encoder pads it and the decoder must give the size back.
    for (const auto &[width, height] : {std::pair{320, 240}, std::pair{161, 97}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::int64_t encoder = core().video_encoder_create(width, height, 60, 4000000);
        // A handle of 0 means that creation failed.
        ASSERT_NE(encoder, 0);
        const std::vector<std::uint8_t> picture = blocks(width, height);
        const std::vector<std::uint8_t> unit = encodeOne(encoder, picture);
        const std::vector<int> types = nalTypes(unit.data(), std::int64_t(unit.size()));
        ASSERT_TRUE(contains(types, 7) && contains(types, 8) && contains(types, 5))
            << "the first unit holds SPS, PPS and an IDR picture";

        // The decoder takes its stream parameters from this unit, but the same unit must still be
        // decoded afterwards to get the picture.
        const std::int64_t decoder = core().video_decoder_create_with_header(
            unit.data(), std::int64_t(unit.size()), width, height, 60);
        ASSERT_NE(decoder, 0);
        _OstrelFrameNative frame{};
        ASSERT_EQ(core().video_decoder_decode(decoder, unit.data(), std::int64_t(unit.size()), &frame),
                  OSTRELDESK_STATUS_OK);
        ASSERT_EQ(frame.width, std::uint32_t(width));
        ASSERT_EQ(frame.height, std::uint32_t(height));
        // The rows come back packed even at the odd size: 161 * 97 * 4 = 62,468 bytes, without the
        // encoder's padding.
        ASSERT_EQ(frame.length, std::int64_t(width) * height * 4);
        // The coding and the change of colour space both lose a little, so a channel may be off by
        // up to 12.
        EXPECT_LE(blockCentreError(picture, frame.data, width, height), 12);
        core().frame_free(&frame);
        // Freeing must also clear the pointer in the record. Other tests here pass the same record
        // to a new capture after freeing it.
        EXPECT_EQ(frame.data, nullptr);

        // The window system's byte order is the same picture with red and blue swapped.
        const std::vector<std::uint8_t> next = encodeOne(encoder, picture);
        std::vector<std::uint8_t> bgrx(picture.size());
        std::uint32_t w = 0, h = 0;
        ASSERT_EQ(core().video_decoder_decode_into_bgrx(decoder, next.data(), std::int64_t(next.size()),
                                                        bgrx.data(), width * 4, width, height, &w, &h),
                  OSTRELDESK_STATUS_OK);
        EXPECT_EQ(w, std::uint32_t(width));
        // Swapping back to RGBA lets the same comparison serve both output orders.
        for (std::size_t i = 0; i < bgrx.size(); i += 4)
            std::swap(bgrx[i], bgrx[i + 2]);
        EXPECT_LE(blockCentreError(picture, bgrx.data(), width, height), 12);
        core().video_decoder_destroy(decoder);
        core().video_encoder_destroy(encoder);
    }
}

TEST(CodecContract, KeyframeOnRequestAndDamagedUnits)
{
    constexpr int width = 256, height = 144;
    const std::int64_t encoder = core().video_encoder_create_capped(width, height, 60, 2000000, 23);
    ASSERT_NE(encoder, 0);
    std::vector<std::uint8_t> picture = blocks(width, height);
    const std::vector<std::uint8_t> first = encodeOne(encoder, picture);
    // Changes one colour byte, from 40 to 215, so the second picture is nearly but not quite the
    // first.
    picture[0] ^= 0xff;
    const std::vector<std::uint8_t> second = encodeOne(encoder, picture);
    // Without a request the next unit must not be an IDR picture; otherwise the check after the
    // request would show nothing.
    EXPECT_FALSE(contains(nalTypes(second.data(), std::int64_t(second.size())), 5));
    ASSERT_EQ(core().video_encoder_request_keyframe(encoder), OSTRELDESK_STATUS_OK);
    // The picture is the same as for the second unit, so it is the request that accounts for the
    // IDR picture here.
    const std::vector<std::uint8_t> third = encodeOne(encoder, picture);
    EXPECT_TRUE(contains(nalTypes(third.data(), std::int64_t(third.size())), 5));

    const std::int64_t decoder = core().video_decoder_create_with_header(
        first.data(), std::int64_t(first.size()), width, height, 60);
    ASSERT_NE(decoder, 0);
    // A unit cut short, or garbage, gives no picture and no crash; the stream goes on after.
    const std::vector<std::uint8_t> garbage(3000, 0x5a);
    // The first is the opening third of a real unit, so it begins like valid data; the garbage
    // holds no start code at all.
    for (const std::vector<std::uint8_t> &bad :
         {std::vector<std::uint8_t>(first.begin(), first.begin() + first.size() / 3), garbage}) {
        _OstrelFrameNative frame{};
        const std::int32_t status =
            core().video_decoder_decode(decoder, bad.data(), std::int64_t(bad.size()), &frame);
        // Backends may report an error or accept the data without giving a picture; both are
        // allowed.
        EXPECT_TRUE(status != OSTRELDESK_STATUS_OK || frame.data == nullptr);
        core().frame_free(&frame);
    }
    _OstrelFrameNative frame{};
    // The third unit is an IDR picture, so it decodes without the second, which this decoder was
    // never given.
    EXPECT_EQ(core().video_decoder_decode(decoder, third.data(), std::int64_t(third.size()), &frame),
              OSTRELDESK_STATUS_OK);
    EXPECT_NE(frame.data, nullptr);
    core().frame_free(&frame);
    core().video_decoder_destroy(decoder);
    core().video_encoder_destroy(encoder);
}

TEST(CodecContract, RefusesBadArgumentsAndHandles)
{
    EXPECT_EQ(core().video_encoder_create(0, 0, 60, 1000000), 0);
    EXPECT_EQ(core().video_encoder_create(64, 64, 0, 1000000), 0);
    // 0 and 52 are refused as the last argument, while the keyframe test creates an encoder with
    // 23.
    EXPECT_EQ(core().video_encoder_create_capped(64, 64, 60, 1000000, 0), 0);
    EXPECT_EQ(core().video_encoder_create_capped(64, 64, 60, 1000000, 52), 0);
    // A start code followed by a unit of type 5, with no SPS or PPS, so there is nothing to set a
    // decoder up from.
    const std::uint8_t notHeader[] = {0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_EQ(core().video_decoder_create_with_header(notHeader, sizeof notHeader, 64, 64, 60), 0);

    const std::int64_t encoder = core().video_encoder_create(64, 64, 60, 1000000);
    ASSERT_NE(encoder, 0);
    const std::vector<std::uint8_t> picture = blocks(64, 64);
    _OstrelBytesNative unit{};
    // The length must match the encoder's size: 64 * 64 * 4 = 16,384 bytes are needed and 16,380
    // are passed.
    EXPECT_EQ(core().video_encoder_encode(encoder, picture.data(), std::int64_t(picture.size()) - 4,
                                          &unit),
              OSTRELDESK_STATUS_INVALID_ARGUMENT);
    core().video_encoder_destroy(encoder);
    // A destroyed handle must be recognised as such and answered with a status. The picture and
    // length are valid this time, so only the handle can be the cause.
    EXPECT_EQ(core().video_encoder_encode(encoder, picture.data(), std::int64_t(picture.size()), &unit),
              OSTRELDESK_STATUS_INVALID_HANDLE);
    EXPECT_EQ(core().video_encoder_request_keyframe(encoder), OSTRELDESK_STATUS_INVALID_HANDLE);
    // None of the refused calls may have left a buffer behind, which is why the record is not
    // freed here.
    EXPECT_EQ(unit.data, nullptr);
    // Freeing null must do nothing; the test passes by getting past these two lines.
    core().frame_free(nullptr);
    core().bytes_free(nullptr);
}

// Calls that need the desktop: a display of the wrapper's (Windows) or our own Xvfb (Linux).
class DesktopContract : public ::testing::Test {
protected:
#if !defined(_WIN32)
    // Runs once before the suite's first test, so DISPLAY names the private server before any
    // desktop call made by these tests.
    static void SetUpTestSuite()
    {
        s_display = std::make_unique<XvfbDisplay>(1024, 768);
        setenv("DISPLAY", s_display->name().c_str(), 1);
    }
    static void TearDownTestSuite() { s_display.reset(); }
    static inline std::unique_ptr<XvfbDisplay> s_display;
#endif
};

TEST_F(DesktopContract, CapturesEveryMonitorWhole)
{
    const std::uint32_t count = core().display_count();
    ASSERT_GE(count, 1u);
    EXPECT_EQ(core().desktop_access(), OSTRELDESK_STATUS_OK);
    for (std::uint32_t display = 0; display < count; ++display) {
        _OstrelFrameNative frame{};
        // The width is an upper limit. 8192 is far above the private display's 1024, so the
        // picture comes unscaled there.
        ASSERT_EQ(core().capture_rgba_display(display, 8192, &frame), OSTRELDESK_STATUS_OK);
        ASSERT_GT(frame.width, 0u);
        ASSERT_GT(frame.height, 0u);
        ASSERT_EQ(frame.length, std::int64_t(frame.width) * frame.height * 4);
        for (std::int64_t i = 3; i < frame.length; i += 4)
            ASSERT_EQ(frame.data[i], 255) << "pixel " << i / 4 << " is not opaque";
        // Kept because the record is freed and then filled again by the scaled capture.
        const std::uint32_t width = frame.width, height = frame.height;
        core().frame_free(&frame);

        // Scaled down to the width asked, the height even and in proportion.
        ASSERT_EQ(core().capture_rgba_display(display, 320, &frame), OSTRELDESK_STATUS_OK);
        EXPECT_EQ(frame.width, 320u);
        EXPECT_EQ(frame.height % 2, 0u);
        // On the 1024 x 768 display the height is 320 * 768 / 1024 = 240. The tolerance of one
        // pixel leaves room for rounding to an even number at other proportions.
        EXPECT_NEAR(double(frame.height), 320.0 * height / width, 1.0);
        core().frame_free(&frame);
    }
    _OstrelFrameNative frame{};
    // Monitors are numbered from 0, so the count itself is the first number that does not exist.
    EXPECT_EQ(core().capture_rgba_display(count, 1920, &frame), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(core().capture_rgba_display(0, 0, &frame), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(core().capture_rgba_display(0, 1920, nullptr), OSTRELDESK_STATUS_INVALID_ARGUMENT);
}

TEST_F(DesktopContract, CaptureEncodeAsksForTheEncoderOfItsSize)
{
    _OstrelBytesNative unit{};
    std::uint32_t width = 0, height = 0;
    // With no encoder yet, the call answers a mismatch and fills in the size needed. A caller
    // creates its encoder from that answer and then asks again.
    ASSERT_EQ(core().capture_encode_display(0, 0, 640, &unit, &width, &height),
              OSTRELDESK_STATUS_SIZE_MISMATCH);
    ASSERT_EQ(width, 640u);
    ASSERT_GT(height, 0u);
    // Two pixels too wide, so the width stays even and only the mismatch can be the reason for the
    // refusal.
    const std::int64_t wrong = core().video_encoder_create(width + 2, height, 60, 2000000);
    EXPECT_EQ(core().capture_encode_display(wrong, 0, 640, &unit, &width, &height),
              OSTRELDESK_STATUS_SIZE_MISMATCH);
    core().video_encoder_destroy(wrong);

    const std::int64_t encoder = core().video_encoder_create(width, height, 60, 2000000);
    ASSERT_EQ(core().capture_encode_display(encoder, 0, 640, &unit, &width, &height),
              OSTRELDESK_STATUS_OK);
    const std::vector<std::uint8_t> first(unit.data, unit.data + unit.length);
    core().bytes_free(&unit);
    // A new encoder's first unit must be an IDR picture, as the decoder created below has nothing
    // earlier to build on.
    EXPECT_TRUE(contains(nalTypes(first.data(), std::int64_t(first.size())), 5));

    // What was captured decodes to a picture of that size.
    const std::int64_t decoder = core().video_decoder_create_with_header(
        first.data(), std::int64_t(first.size()), width, height, 60);
    _OstrelFrameNative frame{};
    ASSERT_EQ(core().video_decoder_decode(decoder, first.data(), std::int64_t(first.size()), &frame),
              OSTRELDESK_STATUS_OK);
    EXPECT_EQ(frame.width, width);
    EXPECT_EQ(frame.height, height);
    core().frame_free(&frame);
    core().video_decoder_destroy(decoder);
    core().video_encoder_destroy(encoder);
}

TEST_F(DesktopContract, ChangedAreaStartsWholeAndEmptiesAfterACapture)
{
    _OstrelRectNative area{};
    ASSERT_EQ(core().display_changed_area(0, &area), OSTRELDESK_STATUS_OK);
    EXPECT_GT(area.width, 0u) << "a monitor not captured since tracking began counts as changed";
    EXPECT_GT(area.height, 0u);
    _OstrelFrameNative frame{};
    // The capture itself is what marks the monitor as unchanged; its pixels are not needed, so the
    // frame is freed at once.
    ASSERT_EQ(core().capture_rgba_display(0, 8192, &frame), OSTRELDESK_STATUS_OK);
    core().frame_free(&frame);
    // Nothing draws on this private desktop, so nothing has changed since.
    ASSERT_EQ(core().display_changed_area(0, &area), OSTRELDESK_STATUS_OK);
    // A width of 0 stands for no change, with the status still OK.
    EXPECT_EQ(area.width, 0u) << area.x << "," << area.y << " " << area.width << "x" << area.height;
    EXPECT_EQ(core().display_changed_area(0, nullptr), OSTRELDESK_STATUS_INVALID_ARGUMENT);
}

#if !defined(_WIN32)
// A descriptor to sleep on while the monitor stands still: none while a change is known (the
// caller must capture first), silent while nothing is drawn, readable once something is.
TEST_F(DesktopContract, ChangeDescriptorIsGivenOnlyWhenStillAndWakesForTheNextDrawing)
{
    // Starts at 0, a valid descriptor number, so the -1 expected below must have been written by
    // the core.
    std::int32_t descriptor = 0;
    EXPECT_EQ(core().display_change_descriptor(0, nullptr), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    PatternWindow window(s_display->name(), 100, 100, 64, 64, {0, 0, 0}, {});
    ASSERT_EQ(core().display_change_descriptor(0, &descriptor), OSTRELDESK_STATUS_OK);
    EXPECT_EQ(descriptor, -1) << "the window was drawn since the last capture, if there was one";
    _OstrelFrameNative frame{};
    // The capture takes in the window's first drawing, which leaves no change known.
    ASSERT_EQ(core().capture_rgba_display(0, 8192, &frame), OSTRELDESK_STATUS_OK);
    core().frame_free(&frame);

    // Nothing else draws on this private display: still, so a descriptor, and nothing on it.
    ASSERT_EQ(core().display_change_descriptor(0, &descriptor), OSTRELDESK_STATUS_OK);
    ASSERT_GE(descriptor, 0);
    pollfd waiting{descriptor, POLLIN, 0};
    // A timeout of 0 only asks and does not wait.
    EXPECT_EQ(poll(&waiting, 1, 0), 0);
    // Asked again (each caller asks before each wait), the same and still silent.
    std::int32_t again = -1;
    ASSERT_EQ(core().display_change_descriptor(0, &again), OSTRELDESK_STATUS_OK);
    // The number must stay the same, because the poll record filled in above is used again below.
    EXPECT_EQ(again, descriptor);
    EXPECT_EQ(poll(&waiting, 1, 0), 0);

    window.fill({8, 8, 16, 16, {250, 250, 250}});
    // The 20 seconds are an upper limit for a slow machine; poll returns as soon as the drawing is
    // reported.
    ASSERT_EQ(poll(&waiting, 1, 20'000), 1) << "the drawing woke the descriptor";
    _OstrelRectNative area{};
    ASSERT_EQ(core().display_changed_area(0, &area), OSTRELDESK_STATUS_OK);
    // The window stands at 100 and the fill starts 8 inside it with a side of 16, so it covers 108
    // to 124 on both axes. The reported area may be larger but must contain that square.
    EXPECT_LE(area.x, 108u);
    EXPECT_LE(area.y, 108u);
    EXPECT_GE(area.x + area.width, 124u);
    EXPECT_GE(area.y + area.height, 124u);
    // The change is known now, though the descriptor was drained by the question above.
    ASSERT_EQ(core().display_change_descriptor(0, &descriptor), OSTRELDESK_STATUS_OK);
    // A descriptor given here would leave the caller asleep over a change it has not captured yet.
    EXPECT_EQ(descriptor, -1);
    // Unlike a capture, this question accepts a number past the last monitor and gives no
    // descriptor.
    EXPECT_EQ(core().display_change_descriptor(core().display_count(), &descriptor), OSTRELDESK_STATUS_OK)
        << "a monitor never captured counts as changed";
    EXPECT_EQ(descriptor, -1);
}
#else
TEST_F(DesktopContract, ChangeDescriptorIsNotOfferedOnWindows)
{
    // Starts at 0 so that the check for -1 proves the output is written even when the call is
    // unsupported.
    std::int32_t descriptor = 0;
    EXPECT_EQ(core().display_change_descriptor(0, &descriptor), OSTRELDESK_STATUS_UNSUPPORTED);
    EXPECT_EQ(descriptor, -1);
}
#endif

TEST_F(DesktopContract, InputRefusesBadArguments)
{
    EXPECT_EQ(core().mouse_move_display(0, 0, 0), OSTRELDESK_STATUS_OK);
    EXPECT_EQ(core().mouse_move_display(core().display_count(), 0, 0),
              OSTRELDESK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(core().mouse_click(3), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(core().mouse_button(OSTRELDESK_BUTTON_LEFT, 2), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(core().mouse_button(7, 1), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    // The key code is the same kind of value a normal press would carry; the action is what is out
    // of range.
    EXPECT_EQ(core().key_event(0x41, 3), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    // Here the action is valid and the key is not, which has a status of its own.
    EXPECT_EQ(core().key_event(0, OSTRELDESK_KEY_DOWN), OSTRELDESK_STATUS_NO_KEYCODE);
    EXPECT_EQ(core().input_text(nullptr), OSTRELDESK_STATUS_INVALID_ARGUMENT);
    // Malformed UTF-8 is refused: a lead byte with nothing after it, an overlong form, and an
    // encoded surrogate. The last text is well formed but holds a control character, which is
    // refused as well.
    for (const char *bad : {"\xc3", "a\xc0\xafz", "\xed\xa0\x80", "\x01"})
        EXPECT_EQ(core().input_text(bad), OSTRELDESK_STATUS_INVALID_ARGUMENT) << bad;
    EXPECT_EQ(core().input_text(""), OSTRELDESK_STATUS_OK);
}

TEST_F(DesktopContract, OwnWindowCallsWithoutWindows)
{
    // This test program has no window of its own to act on.
    EXPECT_EQ(core().minimize_app_window(), OSTRELDESK_STATUS_NOT_FOUND);
    // Restoring must give the same answer as minimising, not report success for having had nothing
    // to do.
    EXPECT_EQ(core().restore_app_window(), OSTRELDESK_STATUS_NOT_FOUND);
}

} // namespace
} // namespace ostrel::test
