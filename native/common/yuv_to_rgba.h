// Planar YUV (8 bits, 4:2:0, 4:2:2 or 4:4:4) to R, G, B, A bytes, cut into bands of rows that run
// on two threads. The bytes are libyuv's; 4:2:0 and 4:2:2 rows take an AVX-512 path where the
// processor has one.
//
// Pure over the given memory; the caller owns the planes and the destination.
#pragma once

#include <cstdint>

namespace libyuv {
struct YuvConstants;
}

namespace ostrel::native {

class ParallelRows;

enum class ChromaLayout { k420, k422, k444 };

struct YuvPlanes {
    const std::uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int yStride = 0, uStride = 0, vStride = 0;
    int width = 0, height = 0;
    ChromaLayout layout = ChromaLayout::k420;
};

// Writes width x height pixels of R, G, B, A (A = 255) at `rgba`, rows `stride` bytes apart.
// `mirroredMatrix` is one of libyuv's "Yvu" constant sets (kYvuI601Constants and its siblings):
// libyuv's converters write B, G, R, A, and with U and V swapped and the mirrored constants they
// write R, G, B, A. `rows` null converts on the calling thread alone. False when libyuv refuses
// the sizes.
bool yuvToRgba(const YuvPlanes &planes, const libyuv::YuvConstants *mirroredMatrix,
               std::uint8_t *rgba, int stride, ParallelRows *rows);

} // namespace ostrel::native
