/*
 * Converts a planar YUV picture to four-byte pixels through libyuv, either in one call or in bands
 * of rows handed out by ParallelRows. Each band works out its plane and output pointers from its
 * own first row, and a failing band reports through one shared flag. After a false result the
 * output may be partly written.
 */
#include "yuv_to_rgba.h"

#include "parallel_rows.h"

#include <libyuv/convert_argb.h>

#include <atomic>
#include <cstddef>

namespace ostrel::native {
namespace {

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
    switch (p.layout) {
    case ChromaLayout::k420:
        // U and V are passed swapped, together with a mirrored matrix, so libyuv's B, G, R, A
        // writer puts out R, G, B, A. Undoing only one of the two gives wrong colours.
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
    // In 4:2:0 two rows share a chroma row: rows 6 and 7 both use row 3, so a band starting at 7
    // would wrongly pair 7 with 8.
    const int align = planes.layout == ChromaLayout::k420 ? 2 : 1;
    rows->run(planes.height, align, [&](int first, int end) {
        if (convertBand(planes, mirroredMatrix, rgba, stride, first, end) != 0)
            failed.store(true, std::memory_order_relaxed);
    });
    return !failed.load(std::memory_order_relaxed);
}

} // namespace ostrel::native
