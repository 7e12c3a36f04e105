/*
 * Checks the shape's buffer against its sizes, clips the shape to the picture, then combines the
 * two pixel by pixel in place. Only the three colour bytes are written; the fourth byte of a
 * picture pixel keeps its value.
 */
#include "pointer_shape.h"

#include <algorithm>

namespace ostrel::native {

void drawPointer(const PointerShape &shape, int left, int top, std::uint8_t *bgrx, int stride,
                 int width, int height)
{
    const int rows = pointerHeight(shape);
    if (shape.width <= 0 || rows <= 0 || shape.pitch <= 0)
        return;
    // For monochrome the height spans both masks, so this also covers the XOR rows read at y +
    // rows.
    const std::size_t needed = std::size_t(shape.pitch) * std::size_t(shape.height);
    const std::size_t rowBytes = shape.type == PointerShapeType::monochrome
                                     ? std::size_t(shape.width + 7) / 8
                                     : std::size_t(shape.width) * 4;
    if (shape.bytes.size() < needed || std::size_t(shape.pitch) < rowBytes)
        return;

    // Range in shape coordinates: width 32 at left -5 starts at x = 5; a shape wholly outside
    // gives an empty range.
    const int firstX = std::max(0, -left), endX = std::min(shape.width, width - left);
    const int firstY = std::max(0, -top), endY = std::min(rows, height - top);
    for (int y = firstY; y < endY; ++y) {
        std::uint8_t *out = bgrx + std::size_t(top + y) * stride;
        const std::uint8_t *row = shape.bytes.data() + std::size_t(y) * shape.pitch;
        for (int x = firstX; x < endX; ++x) {
            std::uint8_t *pixel = out + std::size_t(left + x) * 4;
            switch (shape.type) {
            case PointerShapeType::monochrome: {
                // The leftmost pixel is the highest bit: x = 10 reads byte 1 with 0x20.
                const std::uint8_t bit = std::uint8_t(0x80 >> (x % 8));
                const bool andBit = row[x / 8] & bit;
                const bool xorBit = shape.bytes[std::size_t(y + rows) * shape.pitch + x / 8] & bit;
                // AND 0 gives black or, with XOR 1, white; AND 1 keeps the screen or, with XOR 1,
                // inverts it.
                for (int c = 0; c < 3; ++c)
                    pixel[c] = std::uint8_t((andBit ? pixel[c] : 0) ^ (xorBit ? 0xff : 0));
                break;
            }
            case PointerShapeType::color: {
                const std::uint8_t *in = row + std::size_t(x) * 4;
                const unsigned alpha = in[3];
                // Adding 127 rounds to nearest: 200 over 100 at alpha 128 gives 150.
                for (int c = 0; c < 3; ++c)
                    pixel[c] = std::uint8_t((in[c] * alpha + pixel[c] * (255 - alpha) + 127) / 255);
                break;
            }
            case PointerShapeType::maskedColor: {
                const std::uint8_t *in = row + std::size_t(x) * 4;
                for (int c = 0; c < 3; ++c)
                    pixel[c] = in[3] ? std::uint8_t(pixel[c] ^ in[c]) : in[c];
                break;
            }
            }
        }
    }
}

} // namespace ostrel::native
