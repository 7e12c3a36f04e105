// The pointer drawn into a captured picture, in each of the forms Desktop Duplication hands it.
#include "pointer_shape.h"

#include <gtest/gtest.h>

#include <array>

namespace ostrel::native {
namespace {

constexpr int kSize = 8;

// An 8 x 8 picture of one B, G, R colour.
std::vector<std::uint8_t> picture(std::array<std::uint8_t, 3> bgr)
{
    // The vector starts zeroed, so the fourth byte of each pixel stays 0; the tests compare only
    // the first three.
    std::vector<std::uint8_t> pixels(kSize * kSize * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = bgr[0];
        pixels[i + 1] = bgr[1];
        pixels[i + 2] = bgr[2];
    }
    return pixels;
}

std::array<std::uint8_t, 3> at(const std::vector<std::uint8_t> &pixels, int x, int y)
{
    // Rows are packed at kSize * 4 bytes with no padding, and nothing checks the range, so x and y
    // must both lie in 0..7.
    const std::uint8_t *p = &pixels[(std::size_t(y) * kSize + x) * 4];
    return {p[0], p[1], p[2]};
}

TEST(PointerShape, MonochromeMasksKeepInvertBlackAndWhite)
{
    // 8 pixels wide, 2 rows: AND mask rows then XOR mask rows, one byte each.
    // Pixels 0..3 of each row: AND 1 XOR 0 keeps, AND 1 XOR 1 inverts, AND 0 XOR 0 black,
    // AND 0 XOR 1 white.
    PointerShape shape{PointerShapeType::monochrome, 8, 4, 1, {}};
    // The leftmost pixel is the top bit. The shape's height of 4 counts both masks, so the pointer
    // itself is 2 rows tall.
    shape.bytes = {0b11000000, 0b11000000, 0b01010000, 0b01010000};
    std::vector<std::uint8_t> pixels = picture({10, 20, 30});
    drawPointer(shape, 2, 3, pixels.data(), kSize * 4, kSize, kSize);
    using C = std::array<std::uint8_t, 3>;
    EXPECT_EQ(at(pixels, 2, 3), (C{10, 20, 30}));
    // Inverting is 255 minus each channel: 10, 20, 30 become 245, 235, 225.
    EXPECT_EQ(at(pixels, 3, 3), (C{245, 235, 225}));
    EXPECT_EQ(at(pixels, 4, 3), (C{0, 0, 0}));
    EXPECT_EQ(at(pixels, 5, 4), (C{255, 255, 255}));
    EXPECT_EQ(at(pixels, 4, 5), (C{10, 20, 30})) << "only two rows of pointer";
    EXPECT_EQ(at(pixels, 1, 3), (C{10, 20, 30}));
}

TEST(PointerShape, ColourBlendsByAlphaAndMaskedColourReplacesOrInverts)
{
    // The fourth byte is alpha: 255 replaces the picture, while 0 leaves it alone even though the
    // colour bytes are set.
    PointerShape color{PointerShapeType::color, 2, 1, 8, {200, 100, 0, 255, 200, 100, 0, 0}};
    std::vector<std::uint8_t> pixels = picture({0, 0, 100});
    drawPointer(color, 0, 0, pixels.data(), kSize * 4, kSize, kSize);
    using C = std::array<std::uint8_t, 3>;
    EXPECT_EQ(at(pixels, 0, 0), (C{200, 100, 0}));
    EXPECT_EQ(at(pixels, 1, 0), (C{0, 0, 100}));

    // Here the fourth byte is a mask: 0 copies the colour, 0xff XORs it with the picture, so red
    // 100 (0x64) ^ 0xff gives 0x9b.
    PointerShape masked{PointerShapeType::maskedColor, 2, 1, 8, {1, 2, 3, 0, 0xff, 0, 0xff, 0xff}};
    drawPointer(masked, 0, 1, pixels.data(), kSize * 4, kSize, kSize);
    EXPECT_EQ(at(pixels, 0, 1), (C{1, 2, 3}));
    EXPECT_EQ(at(pixels, 1, 1), (C{0xff, 0, 0x9b}));
}

TEST(PointerShape, ClipsAtEveryEdgeAndIgnoresShortBuffers)
{
    PointerShape shape{PointerShapeType::color, 4, 4, 16, std::vector<std::uint8_t>(64, 0xff)};
    // The first two positions each leave a 2 x 2 corner, 4 white pixels; the last two miss the
    // picture entirely.
    for (const auto &[x, y] : {std::pair{-2, -2}, std::pair{6, 6}, std::pair{-10, 0}, std::pair{0, 20}}) {
        std::vector<std::uint8_t> pixels = picture({0, 0, 0});
        drawPointer(shape, x, y, pixels.data(), kSize * 4, kSize, kSize);
        int white = 0;
        for (int py = 0; py < kSize; ++py)
            for (int px = 0; px < kSize; ++px)
                white += at(pixels, px, py)[0] == 255;
        // The outer max keeps a miss at 0: for x = -10 the overlap would be -6 - 0 = -6.
        const int visibleX = std::max(0, std::min(x + 4, kSize) - std::max(x, 0));
        const int visibleY = std::max(0, std::min(y + 4, kSize) - std::max(y, 0));
        EXPECT_EQ(white, visibleX * visibleY) << x << "," << y;
    }
    // One byte short of 4 rows of 16, so not even the first pixel, whose bytes are present, may be
    // drawn.
    shape.bytes.resize(63);
    std::vector<std::uint8_t> pixels = picture({0, 0, 0});
    drawPointer(shape, 0, 0, pixels.data(), kSize * 4, kSize, kSize);
    EXPECT_EQ(at(pixels, 0, 0)[0], 0);
}

} // namespace
} // namespace ostrel::native
