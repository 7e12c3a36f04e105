// Capture + convert + encode, and decode, of the native core at 1920x1080, against ffmpeg on the
// same Xvfb and the same stream, measured in the same run.
//
//   od_native_capture_bench [frames]
//
// The screen is desktop-like (panels, lines of "text") with one region that moves all the time.
// Ours, two ways, one frame after another on one thread as the capture worker runs (x264
// ultrafast, zero latency, 24 Mbit/s, two slice threads): the host's path,
// ostreldesk_capture_encode_display (screen straight into the encoder's I420 planes), and the
// older two-step path, ostreldesk_capture_rgba_display + ostreldesk_video_encoder_encode.
// Baseline: ffmpeg -f x11grab + libx264 ultrafast/zerolatency at the same bit rate, free-running.
// Decode: ostreldesk_video_decoder_decode (to RGBA) of our stream, and
// ostreldesk_video_decoder_decode_into (to a 1440x810 picture, as a viewer window shows it),
// against ffmpeg -i of the same file decoding to nothing with its default threading (frame
// threads), and, for context, ffmpeg on two slice threads and on one thread.
#include "capture_paths.h"
#include "ostreldesk_core.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/resource.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel::bench;
using namespace ostrel::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Core {
    decltype(&ostreldesk_capture_rgba_display) capture;
    decltype(&ostreldesk_video_encoder_create) encoderCreate;
    decltype(&ostreldesk_video_encoder_encode) encode;
    decltype(&ostreldesk_video_encoder_destroy) encoderDestroy;
    decltype(&ostreldesk_video_decoder_create_with_header) decoderCreate;
    decltype(&ostreldesk_video_decoder_decode) decode;
    decltype(&ostreldesk_video_decoder_destroy) decoderDestroy;
    decltype(&ostreldesk_capture_encode_display) captureEncode;
    decltype(&ostreldesk_video_decoder_decode_into) decodeInto;
    decltype(&ostreldesk_frame_free) frameFree;
    decltype(&ostreldesk_bytes_free) bytesFree;
};

template <typename T>
void bind(void *library, T &slot, const char *name)
{
    slot = reinterpret_cast<T>(dlsym(library, name));
    if (!slot)
        throw std::runtime_error(std::string("missing ") + name);
}

Core loadCore()
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        throw std::runtime_error("cannot find the executable");
    std::string path(self);
    path = path.substr(0, path.rfind('/')) + "/libostreldesk_core.so";
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error(dlerror());
    Core c{};
    bind(library, c.capture, "ostreldesk_capture_rgba_display");
    bind(library, c.encoderCreate, "ostreldesk_video_encoder_create");
    bind(library, c.encode, "ostreldesk_video_encoder_encode");
    bind(library, c.encoderDestroy, "ostreldesk_video_encoder_destroy");
    bind(library, c.decoderCreate, "ostreldesk_video_decoder_create_with_header");
    bind(library, c.decode, "ostreldesk_video_decoder_decode");
    bind(library, c.decoderDestroy, "ostreldesk_video_decoder_destroy");
    bind(library, c.frameFree, "ostreldesk_frame_free");
    bind(library, c.bytesFree, "ostreldesk_bytes_free");
    bind(library, c.captureEncode, "ostreldesk_capture_encode_display");
    bind(library, c.decodeInto, "ostreldesk_video_decoder_decode_into");
    return c;
}

struct FfmpegRun {
    double fps;           // frames over the real time ffmpeg reports for its work
    double cpuMsPerFrame; // its user + system time over the frames
    int frames;           // the frames ffmpeg says it put out
};

// Processor time of this whole process (every thread: the encoder's slice threads included).
double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs ffmpeg with -benchmark and reads the real and processor time it reports for its work
// (start-up and probing excluded from the real time).
FfmpegRun ffmpegRun(const std::string &command, int frames)
{
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run ffmpeg");
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int status = pclose(pipe);
    if (status != 0)
        throw std::runtime_error("ffmpeg failed: " + output.substr(output.size() > 2000 ? output.size() - 2000 : 0));
    const std::regex times(R"(utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s)");
    std::smatch match;
    if (!std::regex_search(output, match, times) || std::stod(match[3]) <= 0)
        throw std::runtime_error("no rtime in ffmpeg's output");
    const double cpu = std::stod(match[1]) + std::stod(match[2]);
    // The rate is over the frames ffmpeg reports on its last progress line, so that a run which
    // dropped or duplicated frames cannot pass for one that did the requested work.
    int reported = 0;
    const std::regex progress(R"(frame=\s*([0-9]+))");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), progress); it != std::sregex_iterator(); ++it)
        reported = std::stoi((*it)[1]);
    if (reported != frames)
        throw std::runtime_error("ffmpeg put out " + std::to_string(reported) + " frames, not " +
                                 std::to_string(frames));
    return {frames / std::stod(match[3]), cpu * 1000.0 / frames, reported};
}

} // namespace

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 600;
    constexpr int width = 1920, height = 1080;
    constexpr std::uint32_t bitrate = 24000000;
    try {
        XvfbDisplay display(width, height);
        setenv("DISPLAY", display.name().c_str(), 1);

        std::vector<ColorRect> rects = {{0, 0, width, 36, {40, 44, 52}},
                                        {0, 36, 300, height - 36, {230, 232, 236}},
                                        {320, 60, 1560, 980, {255, 255, 255}}};
        for (int line = 0; line < 50; ++line)
            rects.push_back({340, 80 + line * 18, 300 + (line * 181) % 1100, 3, {30, 30, 30}});
        PatternWindow screen(display.name(), 0, 0, width, height, {200, 200, 200}, rects);
        // The moving region: a 480x270 block that crosses the screen, repainted every 8 ms.
        std::atomic<bool> animate{true};
        std::thread animator([&] {
            int step = 0;
            while (animate) {
                const int x = 320 + (step * 7) % 1000, y = 300 + (step * 3) % 500;
                screen.fill({x, y, 480, 270, {std::uint8_t(step * 5), 120, std::uint8_t(255 - step * 3)}});
                screen.fill({x - 7, y - 3, 7, 270, {255, 255, 255}});
                ++step;
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
            }
        });

        const Core core = loadCore();
        std::vector<std::vector<std::uint8_t>> units;
        std::size_t bytes = 0;
        // One encoder per path, each measured over `frames` pictures after a few of warm-up.
        // Processor time includes the animator thread's few X requests; ffmpeg's figure includes
        // its probing.
        const auto runPath = [&](bool onePass, bool keepUnits) {
            const std::int64_t encoder = core.encoderCreate(width, height, 60, bitrate);
            if (!encoder)
                throw std::runtime_error("encoder unavailable");
            const auto step = [&](bool measured) {
                const auto t0 = Clock::now();
                _OstrelBytesNative unit{};
                captureAndEncode(core, encoder, onePass, unit);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (measured)
                    bytes += keepUnits ? std::size_t(unit.length) : 0;
                // The warm-up's units too: the stream for the decoders starts with the IDR.
                if (keepUnits)
                    units.emplace_back(unit.data, unit.data + unit.length);
                core.bytesFree(&unit);
                return ms;
            };
            const CapturePathRun run = measureCapturePath(frames, step, processCpuSeconds);
            core.encoderDestroy(encoder);
            return run;
        };
        const CapturePathRun ours = runPath(true, true);
        const CapturePathRun twoStep = runPath(false, false);

        const FfmpegRun ffmpegCapture = ffmpegRun(
            "ffmpeg -hide_banner -nostdin -benchmark -y -f x11grab -framerate 1000 -video_size 1920x1080 -i " +
            display.name() + " -frames:v " + std::to_string(frames) +
            // Without passthrough ffmpeg duplicates frames to keep a constant 1000 frames/s, and
            // a duplicate costs neither a grab nor a real encode: every frame must be a capture.
            " -fps_mode passthrough -c:v libx264 -preset ultrafast -tune zerolatency -b:v 24M -maxrate 24M -bufsize 12M"
            " -pix_fmt yuv420p -f h264 /dev/null",
            frames);
        animate = false;
        animator.join();

        // Decode: our stream, through our decoder and through ffmpeg.
        char streamPath[] = "/tmp/od-bench-XXXXXX";
        const int fd = mkstemp(streamPath);
        close(fd);
        {
            std::ofstream stream(streamPath, std::ios::binary);
            for (const auto &u : units)
                stream.write(reinterpret_cast<const char *>(u.data()), std::streamsize(u.size()));
        }
        // The first unit opens with SPS and PPS; the decoder takes the whole unit as its header
        // source and finds them there. Each decoder runs three times, taking turns with the
        // others, and keeps its best: on a shared machine a single run mostly measures whoever
        // else was busy at that moment.
        int pictures = 0;
        const auto decodeOnce = [&](bool intoWindow) {
            std::vector<std::uint8_t> window(std::size_t(1440) * 810 * 4);
            // Opening the decoder (and starting its threads) is inside the time, as it is inside
            // the time ffmpeg reports.
            const auto start = Clock::now();
            const std::int64_t decoder =
                core.decoderCreate(units[0].data(), std::int64_t(units[0].size()), width, height, 60);
            if (!decoder)
                throw std::runtime_error("decoder unavailable");
            int decoded = 0;
            for (const auto &u : units) {
                if (intoWindow) {
                    std::uint32_t w = 0, h = 0;
                    if (core.decodeInto(decoder, u.data(), std::int64_t(u.size()), window.data(), 1440 * 4, 1440,
                                        810, &w, &h) == 0 &&
                        w != 0)
                        ++decoded;
                } else {
                    _OstrelFrameNative picture{};
                    if (core.decode(decoder, u.data(), std::int64_t(u.size()), &picture) == 0 && picture.data)
                        ++decoded;
                    core.frameFree(&picture);
                }
            }
            core.decoderDestroy(decoder);
            const double fps = decoded / std::chrono::duration<double>(Clock::now() - start).count();
            pictures = decoded;
            return fps;
        };
        const auto ffmpegDecode = [&](const std::string &threading) {
            return ffmpegRun("ffmpeg -hide_banner -nostdin -benchmark " + threading + "-i " + streamPath +
                                 " -f null -",
                             int(units.size()))
                .fps;
        };
        double ourDecodeFps = 0, windowDecodeFps = 0, ffmpegDecodeFps = 0, ffmpegSliceFps = 0,
               ffmpegOneThreadFps = 0;
        for (int round = 0; round < 3; ++round) {
            ourDecodeFps = std::max(ourDecodeFps, decodeOnce(false));
            windowDecodeFps = std::max(windowDecodeFps, decodeOnce(true));
            // ffmpeg's default: frame threads (a frame of latency each), the figure to compare with.
            ffmpegDecodeFps = std::max(ffmpegDecodeFps, ffmpegDecode(""));
            // For context only: ffmpeg decoding the way we must, and on one thread.
            ffmpegSliceFps = std::max(ffmpegSliceFps, ffmpegDecode("-thread_type slice -threads 2 "));
            ffmpegOneThreadFps = std::max(ffmpegOneThreadFps, ffmpegDecode("-threads 1 "));
        }
        unlink(streamPath);

        std::printf("capture+convert+encode 1920x1080, %d frames, %.1f Mbit/s at 60 fps\n", frames,
                    double(bytes) * 8 * 60 / frames / 1e6);
        printCapturePaths(ours, twoStep);
        std::printf("  ffmpeg x11grab+libx264: %.1f fps, processor %.2f ms\n", ffmpegCapture.fps,
                    ffmpegCapture.cpuMsPerFrame);
        std::printf("  frames/s ratio ours/ffmpeg: %.2f\n", ours.fps / ffmpegCapture.fps);
        // ffmpeg overlaps grabbing with encoding on two threads (throughput first); ours captures
        // and encodes each frame in turn as the host does (latency first). Processor time per
        // frame compares the work itself.
        std::printf("  processor time per frame, ratio ffmpeg/ours: %.2f (two-step path: %.2f)\n",
                    ffmpegCapture.cpuMsPerFrame / ours.cpuMsPerFrame,
                    ffmpegCapture.cpuMsPerFrame / twoStep.cpuMsPerFrame);
        std::printf("decode 1920x1080 (ours %d pictures, ffmpeg %zu; each figure the best of three runs in turn)\n",
                    pictures, units.size());
        std::printf("  ours (to RGBA): %.1f fps\n", ourDecodeFps);
        std::printf("  ours (into a 1440x810 picture): %.1f fps\n", windowDecodeFps);
        std::printf("  ffmpeg -i (to nothing, its default frame threads): %.1f fps\n", ffmpegDecodeFps);
        std::printf("  ratio ours/ffmpeg: %.2f\n", ourDecodeFps / ffmpegDecodeFps);
        std::printf("  for context, ffmpeg with no frame of latency: 2 slice threads %.1f fps, 1 thread %.1f fps\n",
                    ffmpegSliceFps, ffmpegOneThreadFps);
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
