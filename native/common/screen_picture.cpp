#include "screen_picture.h"

#include "buffer_pool.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

// Per-CPU copies of the pixel loops where the loader can pick one (ELF's ifunc); PE has no such
// mechanism, so Windows builds take the baseline, which the compiler still vectorises with SSE2.
#if defined(__linux__)
#define OD_PIXEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define OD_PIXEL_LOOP
#endif

namespace ostrel::native {
namespace {

// B, G, R, pad to R, G, B, 255.
OD_PIXEL_LOOP void bgrxToRgba(const std::uint8_t *src, int srcStride, std::uint8_t *dst, int width,
                              int height)
{
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const std::uint32_t *>(src + std::size_t(y) * srcStride);
        auto *out = reinterpret_cast<std::uint32_t *>(dst + std::size_t(y) * width * 4);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = in[x];
            out[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        }
    }
}

// R, G, B, pad: only the alpha changes.
OD_PIXEL_LOOP void rgbxToRgba(const std::uint8_t *src, int srcStride, std::uint8_t *dst, int width,
                              int height)
{
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const std::uint32_t *>(src + std::size_t(y) * srcStride);
        auto *out = reinterpret_cast<std::uint32_t *>(dst + std::size_t(y) * width * 4);
        for (int x = 0; x < width; ++x)
            out[x] = in[x] | 0xff000000u;
    }
}

} // namespace

void deliveredSize(int width, int height, std::uint32_t largestWidth, int &deliveredWidth,
                   int &deliveredHeight)
{
    deliveredWidth = width;
    deliveredHeight = height;
    if (std::uint32_t(width) <= largestWidth)
        return;
    deliveredWidth = int(largestWidth);
    deliveredHeight =
        std::max(2, 2 * int(std::lround(double(height) * deliveredWidth / double(width) / 2.0)));
}

bool scaleScreen(const ScreenPixels &in, int width, int height, std::vector<std::uint8_t> &scratch,
                 ScreenPixels &out)
{
    if (width == in.width && height == in.height) {
        out = in;
        return true;
    }
    scratch.resize(std::size_t(width) * height * 4);
    // Bilinear: libyuv's box filter loses a little on flat areas (white comes out 253). The
    // scaler moves whole 32-bit pixels, so either byte order stays as it was.
    if (libyuv::ARGBScale(in.pixels, in.stride, in.width, in.height, scratch.data(), width * 4,
                          width, height, libyuv::kFilterBilinear) != 0)
        return false;
    out = {scratch.data(), width * 4, width, height, in.bgrx};
    return true;
}

std::int32_t deliverRgba(const ScreenPixels &in, _OstrelFrameNative &frame)
{
    const std::size_t length = std::size_t(in.width) * in.height * 4;
    std::uint8_t *pixels = takeBuffer(length);
    if (!pixels)
        return OSTRELDESK_STATUS_OUT_OF_MEMORY;
    if (in.bgrx)
        bgrxToRgba(in.pixels, in.stride, pixels, in.width, in.height);
    else
        rgbxToRgba(in.pixels, in.stride, pixels, in.width, in.height);
    frame.data = pixels;
    frame.length = std::int64_t(length);
    frame.width = std::uint32_t(in.width);
    frame.height = std::uint32_t(in.height);
    return OSTRELDESK_STATUS_OK;
}

std::int32_t deliverI420(const ScreenPixels &in, const I420Planes &planes)
{
    // libyuv names formats by their 32-bit word: its "ARGB" is B, G, R, A in memory, "ABGR" is
    // R, G, B, A.
    const auto convert = in.bgrx ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
    if (convert(in.pixels, in.stride, planes.y, planes.strideY, planes.u, planes.strideU, planes.v,
                planes.strideV, in.width, in.height) != 0)
        return OSTRELDESK_STATUS_SYSTEM_FAILURE;
    return OSTRELDESK_STATUS_OK;
}

} // namespace ostrel::native
