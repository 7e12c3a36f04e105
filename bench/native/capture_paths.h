// The capture + encode measurement that the capture benchmarks of both builds share: one path
// (one pass into the encoder's planes, or capture then encode) run picture after picture on one
// thread, as the host's capture worker runs it, and the lines that report it.
#pragma once

#include "ostreldesk_core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::bench {

struct CapturePathRun {
    double fps = 0, cpuMsPerFrame = 0, p50 = 0, p99 = 0;
};

inline double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// One picture of monitor 0 captured and encoded into `unit` by one of the two paths, through the
// entry points `core` bound (capture, captureEncode, encode, frameFree).
template <typename Core>
void captureAndEncode(const Core &core, std::int64_t encoder, bool onePass, _OstrelBytesNative &unit)
{
    if (onePass) {
        std::uint32_t w = 0, h = 0;
        if (const std::int32_t status = core.captureEncode(encoder, 0, 1920, &unit, &w, &h))
            throw std::runtime_error("capture and encode failed with " + std::to_string(status) +
                                     " at " + std::to_string(w) + "x" + std::to_string(h));
        return;
    }
    _OstrelFrameNative frame{};
    if (core.capture(0, 1920, &frame) != 0)
        throw std::runtime_error("capture failed");
    const std::int32_t status = core.encode(encoder, frame.data, frame.length, &unit);
    core.frameFree(&frame);
    if (status != 0)
        throw std::runtime_error("encode failed");
}

// Runs `step(measured)` ten times to warm up, then `frames` times; each call captures and encodes
// one picture and returns the milliseconds of its timed part. `cpuSeconds` is the processor time
// of the whole process so far (every thread: the encoder's slice threads included).
template <typename Step>
CapturePathRun measureCapturePath(int frames, Step &&step, double (*cpuSeconds)())
{
    for (int i = 0; i < 10; ++i)
        step(false);
    std::vector<double> times;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    for (int i = 0; i < frames; ++i)
        times.push_back(step(true));
    CapturePathRun run;
    run.fps = frames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpuMsPerFrame = (cpuSeconds() - cpuStart) * 1000.0 / frames;
    run.p50 = percentile(times, 0.5);
    run.p99 = percentile(times, 0.99);
    return run;
}

// The two lines scripts compare across builds (run_windows_capture_bench.sh reads the first).
inline void printCapturePaths(const CapturePathRun &onePass, const CapturePathRun &twoSteps)
{
    std::printf("  ours, one pass (screen -> I420 -> x264): %.1f fps, per frame p50 %.2f ms, p99 %.2f ms, "
                "processor %.2f ms\n",
                onePass.fps, onePass.p50, onePass.p99, onePass.cpuMsPerFrame);
    std::printf("  ours, two steps (screen -> RGBA -> I420 -> x264): %.1f fps, per frame p50 %.2f ms, "
                "processor %.2f ms\n",
                twoSteps.fps, twoSteps.p50, twoSteps.cpuMsPerFrame);
}

} // namespace ostrel::bench
