// The decoder's picture conversion cut into bands on two threads: every row converted exactly once,
// the same bytes as one whole-picture conversion, nothing written past a row.
#include "parallel_rows.h"
#include "yuv_to_rgba.h"

#include <libyuv/convert_argb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ostrel::native {
namespace {

TEST(NativeRowBands, EveryRowRunsExactlyOnceInAlignedBandsJobAfterJob)
{
    struct Case {
        int rows, align;
    };
    ParallelRows rows;
    ASSERT_TRUE(rows.parallel());
    // Many jobs in a row on one object: a helper that wakes late for one job must never run a
    // band of the next one twice or miss it.
    for (int repeat = 0; repeat < 200; ++repeat) {
        for (const Case c : {Case{1, 1}, Case{3, 2}, Case{16, 2}, Case{17, 2}, Case{129, 2},
                             Case{720, 1}, Case{1080, 2}, Case{1081, 2}}) {
            SCOPED_TRACE(testing::Message() << c.rows << " rows, align " << c.align);
            std::vector<std::atomic<int>> hits(std::size_t(c.rows));
            std::atomic<bool> misaligned{false};
            rows.run(c.rows, c.align, [&](int first, int end) {
                if (first % c.align != 0 || (end != c.rows && end % c.align != 0) || end <= first)
                    misaligned = true;
                for (int row = first; row < end; ++row)
                    hits[std::size_t(row)].fetch_add(1);
            });
            EXPECT_FALSE(misaligned);
            for (int row = 0; row < c.rows; ++row)
                ASSERT_EQ(hits[std::size_t(row)].load(), 1) << "row " << row;
        }
    }
    int calls = 0;
    rows.run(0, 2, [&](int, int) { ++calls; });
    EXPECT_EQ(calls, 0) << "no rows, no band";
}

TEST(NativeRowBands, TheHelperTakesBandsWhileTheCallerIsBusy)
{
    // The first band to start blocks until another band has started: only a helper that really
    // runs bands at the same time as the caller lets it go on.
    ParallelRows rows;
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool together = false;
    std::vector<std::thread::id> threads;
    rows.run(1080, 2, [&](int, int) {
        std::unique_lock lock(mutex);
        ++started;
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        if (started == 1)
            together = changed.wait_for(lock, std::chrono::seconds(30), [&] { return started > 1; });
    });
    EXPECT_TRUE(together);
    ASSERT_FALSE(threads.empty());
    EXPECT_NE(std::find_if(threads.begin(), threads.end(),
                           [&](std::thread::id id) { return id != std::this_thread::get_id(); }),
              threads.end());
}

struct Picture {
    std::vector<std::uint8_t> y, u, v;
    YuvPlanes planes;
};

// Random planes with strides wider than the rows, so that a band that starts from the wrong row
// or chroma row shows.
Picture randomPicture(int width, int height, ChromaLayout layout, std::mt19937 &random)
{
    const int chromaWidth = layout == ChromaLayout::k444 ? width : (width + 1) / 2;
    const int chromaHeight = layout == ChromaLayout::k420 ? (height + 1) / 2 : height;
    Picture p;
    const int yStride = width + 24, cStride = chromaWidth + 40;
    std::uniform_int_distribution<int> byte(0, 255);
    const auto fill = [&](std::vector<std::uint8_t> &plane, std::size_t size) {
        plane.resize(size);
        for (auto &b : plane)
            b = std::uint8_t(byte(random));
    };
    fill(p.y, std::size_t(yStride) * height);
    fill(p.u, std::size_t(cStride) * chromaHeight);
    fill(p.v, std::size_t(cStride) * chromaHeight);
    p.planes = {p.y.data(), p.u.data(), p.v.data(), yStride, cStride, cStride, width, height, layout};
    return p;
}

// libyuv's own conversion of the whole picture in one call, the reference for the bytes.
int libyuvWhole(const YuvPlanes &p, const libyuv::YuvConstants *matrix, std::uint8_t *rgba, int stride)
{
    switch (p.layout) {
    case ChromaLayout::k420:
        return libyuv::I420ToARGBMatrix(p.y, p.yStride, p.v, p.vStride, p.u, p.uStride, rgba, stride, matrix,
                                        p.width, p.height);
    case ChromaLayout::k422:
        return libyuv::I422ToARGBMatrix(p.y, p.yStride, p.v, p.vStride, p.u, p.uStride, rgba, stride, matrix,
                                        p.width, p.height);
    case ChromaLayout::k444:
        return libyuv::I444ToARGBMatrix(p.y, p.yStride, p.v, p.vStride, p.u, p.uStride, rgba, stride, matrix,
                                        p.width, p.height);
    }
    return -1;
}

TEST(NativeYuvToRgba, BandsOnTwoThreadsGiveLibyuvsBytesForEveryLayoutSizeAndMatrix)
{
    // Widths below, at and between multiples of 32 pixels (the wide rows' step), odd heights.
    std::mt19937 random(7);
    ParallelRows rows;
    for (const ChromaLayout layout : {ChromaLayout::k420, ChromaLayout::k422, ChromaLayout::k444}) {
        for (const auto &[width, height] : {std::pair{1, 1}, std::pair{31, 17}, std::pair{32, 2}, std::pair{301, 201},
                                            std::pair{1280, 720}, std::pair{1921, 1081}}) {
            for (const libyuv::YuvConstants *matrix : {&libyuv::kYvuI601Constants, &libyuv::kYvuF709Constants}) {
                SCOPED_TRACE(testing::Message() << int(layout) << ": " << width << "x" << height << ", matrix "
                                                << (matrix == &libyuv::kYvuI601Constants ? "601" : "709 full"));
                const Picture picture = randomPicture(width, height, layout, random);
                const int stride = width * 4 + 12;
                std::vector<std::uint8_t> whole(std::size_t(stride) * height, 0xee);
                std::vector<std::uint8_t> alone(whole.size(), 0xee), banded(whole.size(), 0xee);
                ASSERT_EQ(libyuvWhole(picture.planes, matrix, whole.data(), stride), 0);
                ASSERT_TRUE(yuvToRgba(picture.planes, matrix, alone.data(), stride, nullptr));
                ASSERT_TRUE(yuvToRgba(picture.planes, matrix, banded.data(), stride, &rows));
                ASSERT_EQ(alone, whole);
                ASSERT_EQ(banded, whole) << "and nothing written past a row";
            }
        }
    }
}

TEST(NativeYuvToRgba, WritesRedGreenBlueAlphaInThatOrder)
{
    // BT.601 limited range: pure red is Y 81, U 90, V 240; pure blue is Y 41, U 240, V 110.
    struct Case {
        std::uint8_t y, u, v;
        int r, g, b;
    };
    ParallelRows rows;
    for (const Case c : {Case{81, 90, 240, 255, 0, 0}, Case{41, 240, 110, 0, 0, 255},
                         Case{235, 128, 128, 255, 255, 255}}) {
        SCOPED_TRACE(testing::Message() << int(c.y) << "," << int(c.u) << "," << int(c.v));
        constexpr int width = 64, height = 64;
        std::vector<std::uint8_t> y(width * height, c.y), u(width * height / 4, c.u),
            v(width * height / 4, c.v);
        const YuvPlanes planes{y.data(), u.data(), v.data(), width, width / 2, width / 2,
                               width,    height,   ChromaLayout::k420};
        std::vector<std::uint8_t> rgba(width * height * 4);
        ASSERT_TRUE(yuvToRgba(planes, &libyuv::kYvuI601Constants, rgba.data(), width * 4, &rows));
        for (const std::size_t pixel : {std::size_t(0), std::size_t(width * height - 1)}) {
            EXPECT_NEAR(rgba[pixel * 4 + 0], c.r, 3);
            EXPECT_NEAR(rgba[pixel * 4 + 1], c.g, 3);
            EXPECT_NEAR(rgba[pixel * 4 + 2], c.b, 3);
            EXPECT_EQ(rgba[pixel * 4 + 3], 255);
        }
    }
    const YuvPlanes empty{};
    std::uint8_t pixel[4] = {};
    EXPECT_FALSE(yuvToRgba(empty, &libyuv::kYvuI601Constants, pixel, 4, &rows));
}

} // namespace
} // namespace ostrel::native
