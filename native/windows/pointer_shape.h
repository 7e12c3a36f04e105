// Draws the pointer into a captured picture. Desktop Duplication delivers the desktop without the
// pointer and hands its shape apart, in one of three forms; the picture a viewer gets should show
// it where the user sees it. Pure over the given memory.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::native {

// The forms, with DXGI_OUTDUPL_POINTER_SHAPE_TYPE's values.
enum class PointerShapeType : std::uint32_t {
    // 1 bit a pixel: the AND mask's rows, then the XOR mask's (height counts both).
    monochrome = 1,
    // B, G, R, A, 4 bytes a pixel, blended by A.
    color = 2,
    // B, G, R and a mask byte: 0 puts the colour in, 0xFF XORs it with the screen.
    maskedColor = 4,
};

struct PointerShape {
    PointerShapeType type = PointerShapeType::color;
    int width = 0;
    int height = 0; // of the shape buffer: twice the pointer's for monochrome
    int pitch = 0;  // bytes a row of the buffer
    std::vector<std::uint8_t> bytes;
};

// Draws `shape` with its top left corner at (left, top) of a picture of B, G, R, pad pixels,
// clipped to the picture. A shape whose buffer is too small for its sizes draws nothing.
void drawPointer(const PointerShape &shape, int left, int top, std::uint8_t *bgrx, int stride,
                 int width, int height);

// The pointer's visible size (the monochrome form's rows hold two masks).
inline int pointerHeight(const PointerShape &shape)
{
    return shape.type == PointerShapeType::monochrome ? shape.height / 2 : shape.height;
}

} // namespace ostrel::native
