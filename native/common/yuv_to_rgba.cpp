#include "yuv_to_rgba.h"

#include "parallel_rows.h"

#include <libyuv/convert_argb.h>
#include <libyuv/row.h>

#include <immintrin.h>

#include <atomic>
#include <cstddef>

namespace ostrel::native {
namespace {

// One row of 4:2:2 samples (4:2:0 reads the same chroma row for two rows) to libyuv's B, G, R, A
// layout, 32 pixels a step with AVX-512, the whole multiples of 32 of `width`; the caller does the
// rest. The arithmetic is libyuv's own (the same fixed point, rounding and saturation, from the
// same constants), so the bytes equal those of its AVX2 row, which does 16 pixels a step: on our
// machines the conversion is a fifth cheaper this way.
// (GCC 12's own AVX-512 header trips -Wmaybe-uninitialized on its undefined pass-through operands.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw"))) void rowToArgb32(const std::uint8_t *y,
                                                              const std::uint8_t *u,
                                                              const std::uint8_t *v,
                                                              std::uint8_t *argb,
                                                              const libyuv::YuvConstants *c,
                                                              int width)
{
    // Lambdas would not inherit the target, so the helpers are spelt out.
    const __m512i toB = _mm512_set1_epi16(std::int16_t(c->kUVToB[0] | c->kUVToB[1] << 8));
    const __m512i toG = _mm512_set1_epi16(std::int16_t(c->kUVToG[0] | c->kUVToG[1] << 8));
    const __m512i toR = _mm512_set1_epi16(std::int16_t(c->kUVToR[0] | c->kUVToR[1] << 8));
    const __m512i yScale = _mm512_set1_epi16(c->kYToRgb[0]);
    const __m512i yBias = _mm512_set1_epi16(c->kYBiasToRgb[0]);
    const __m512i chromaBias = _mm512_set1_epi8(char(0x80));
    const __m512i zero = _mm512_setzero_si512(), full = _mm512_set1_epi16(255);
    const __m512i alpha = _mm512_set1_epi16(std::int16_t(0xff00));
    // unpack works within 128-bit lanes; these put the two halves' pixels back in order.
    const __m512i firstHalf = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i secondHalf = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    for (int x = 0; x + 32 <= width; x += 32) {
        // Y as y * 0x0101 (8.8 fixed point), scaled and biased.
        __m512i luma = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + x)));
        luma = _mm512_or_si512(luma, _mm512_slli_epi16(luma, 8));
        luma = _mm512_add_epi16(_mm512_mulhi_epu16(luma, yScale), yBias);
        // U, V byte pairs, each pair twice (two pixels share it), as signed offsets from 128.
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x / 2));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x / 2));
        __m512i uv = _mm512_cvtepu16_epi32(
            _mm256_set_m128i(_mm_unpackhi_epi8(us, vs), _mm_unpacklo_epi8(us, vs)));
        uv = _mm512_sub_epi8(_mm512_or_si512(uv, _mm512_slli_epi32(uv, 16)), chromaBias);
        __m512i b = _mm512_adds_epi16(luma, _mm512_maddubs_epi16(toB, uv));
        b = _mm512_min_epi16(_mm512_max_epi16(_mm512_srai_epi16(b, 6), zero), full);
        __m512i g = _mm512_subs_epi16(luma, _mm512_maddubs_epi16(toG, uv));
        g = _mm512_min_epi16(_mm512_max_epi16(_mm512_srai_epi16(g, 6), zero), full);
        __m512i r = _mm512_adds_epi16(luma, _mm512_maddubs_epi16(toR, uv));
        r = _mm512_min_epi16(_mm512_max_epi16(_mm512_srai_epi16(r, 6), zero), full);
        const __m512i bg = _mm512_or_si512(b, _mm512_slli_epi16(g, 8));
        const __m512i ra = _mm512_or_si512(r, alpha);
        const __m512i low = _mm512_unpacklo_epi16(bg, ra), high = _mm512_unpackhi_epi16(bg, ra);
        _mm512_storeu_si512(argb + x * 4, _mm512_permutex2var_epi64(low, firstHalf, high));
        _mm512_storeu_si512(argb + x * 4 + 64, _mm512_permutex2var_epi64(low, secondHalf, high));
    }
}
#pragma GCC diagnostic pop

bool hasAvx512()
{
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return supported;
}

// Rows [first, end) of a 4:2:0 or 4:2:2 picture with the AVX-512 row, libyuv for each row's last
// width % 32 pixels.
int convertBandAvx512(const YuvPlanes &p, const libyuv::YuvConstants *matrix, std::uint8_t *rgba,
                      int stride, int first, int end)
{
    const int wide = p.width / 32 * 32;
    for (int row = first; row < end; ++row) {
        const int chromaRow = p.layout == ChromaLayout::k420 ? row / 2 : row;
        const std::uint8_t *y = p.y + std::ptrdiff_t(row) * p.yStride;
        const std::uint8_t *u = p.u + std::ptrdiff_t(chromaRow) * p.uStride;
        const std::uint8_t *v = p.v + std::ptrdiff_t(chromaRow) * p.vStride;
        std::uint8_t *out = rgba + std::ptrdiff_t(row) * stride;
        // U and V swapped, as for libyuv's converters below (see yuvToRgba).
        rowToArgb32(y, v, u, out, matrix, wide);
        if (wide < p.width &&
            libyuv::I422ToARGBMatrix(y + wide, p.yStride, v + wide / 2, p.vStride, u + wide / 2,
                                     p.uStride, out + std::ptrdiff_t(wide) * 4, stride, matrix,
                                     p.width - wide, 1) != 0)
            return -1;
    }
    return 0;
}

// Rows [first, end) of the picture. `first` is even for 4:2:0, so its chroma row is first / 2.
int convertBand(const YuvPlanes &p, const libyuv::YuvConstants *matrix, std::uint8_t *rgba,
                int stride, int first, int end)
{
    const int chromaRow = p.layout == ChromaLayout::k420 ? first / 2 : first;
    const std::uint8_t *y = p.y + std::ptrdiff_t(first) * p.yStride;
    const std::uint8_t *u = p.u + std::ptrdiff_t(chromaRow) * p.uStride;
    const std::uint8_t *v = p.v + std::ptrdiff_t(chromaRow) * p.vStride;
    std::uint8_t *out = rgba + std::ptrdiff_t(first) * stride;
    const int rows = end - first;
    if (p.layout != ChromaLayout::k444 && p.width >= 32 && hasAvx512())
        return convertBandAvx512(p, matrix, rgba, stride, first, end);
    switch (p.layout) {
    case ChromaLayout::k420:
        return libyuv::I420ToARGBMatrix(y, p.yStride, v, p.vStride, u, p.uStride, out, stride,
                                        matrix, p.width, rows);
    case ChromaLayout::k422:
        return libyuv::I422ToARGBMatrix(y, p.yStride, v, p.vStride, u, p.uStride, out, stride,
                                        matrix, p.width, rows);
    case ChromaLayout::k444:
        return libyuv::I444ToARGBMatrix(y, p.yStride, v, p.vStride, u, p.uStride, out, stride,
                                        matrix, p.width, rows);
    }
    return -1;
}

} // namespace

bool yuvToRgba(const YuvPlanes &planes, const libyuv::YuvConstants *mirroredMatrix,
               std::uint8_t *rgba, int stride, ParallelRows *rows)
{
    if (!planes.y || !planes.u || !planes.v || !rgba || planes.width <= 0 || planes.height <= 0)
        return false;
    if (!rows)
        return convertBand(planes, mirroredMatrix, rgba, stride, 0, planes.height) == 0;
    std::atomic<bool> failed{false};
    const int align = planes.layout == ChromaLayout::k420 ? 2 : 1;
    rows->run(planes.height, align, [&](int first, int end) {
        if (convertBand(planes, mirroredMatrix, rgba, stride, first, end) != 0)
            failed.store(true, std::memory_order_relaxed);
    });
    return !failed.load(std::memory_order_relaxed);
}

} // namespace ostrel::native
