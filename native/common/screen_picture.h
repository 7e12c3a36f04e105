// What every backend's capture does once it holds a monitor's pixels: scale them down to the
// width the caller allows and deliver them as an RGBA frame record or into an encoder's I420
// planes. Pure over the given memory.
#pragma once

#include "ostreldesk_core.h"
#include "services.h"

#include <cstdint>
#include <vector>

namespace ostrel::native {

// A monitor's pixels as the backend read them, 32 bits a pixel, in memory the backend owns.
struct ScreenPixels {
    const std::uint8_t *pixels = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
    bool bgrx = true; // bytes B, G, R, pad; else R, G, B, pad
};

// The size a width x height monitor is delivered at when it may be at most `largestWidth` wide:
// its own, or scaled down keeping the aspect ratio to an even height (the encoder codes 4:2:0,
// where odd sizes cost an edge).
void deliveredSize(int width, int height, std::uint32_t largestWidth, int &deliveredWidth,
                   int &deliveredHeight);

// `in` at width x height: `in` itself when that is its size, else scaled (bilinear) into
// `scratch`, which is grown once per size and reused. False when the scaling fails.
bool scaleScreen(const ScreenPixels &in, int width, int height, std::vector<std::uint8_t> &scratch,
                 ScreenPixels &out);

// A pooled RGBA copy of `in` (alpha 255) in `frame`, which is empty on entry.
std::int32_t deliverRgba(const ScreenPixels &in, _OstrelFrameNative &frame);

// `in` converted into the planes of an I420 picture of the same size.
std::int32_t deliverI420(const ScreenPixels &in, const I420Planes &planes);

} // namespace ostrel::native
