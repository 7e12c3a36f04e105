// The host's capture + encode per frame on a Wayland desktop (headless GNOME, PipeWire) against
// an X11 desktop (Xvfb) at the same size, measured in the same run, and the still desktop's cost
// on each.
//
//   od_wayland_capture_bench [frames]
//
// Each desktop shows one colour with a small square that changes every 5 ms (then, still, the
// colour on X11 and the compositor's background on Wayland). A child process per
// desktop (the core picks its back end once per process) captures and encodes at the host's
// 33 ms tick, as its capture worker does (ostreldesk_capture_encode_display, x264 at 24 Mbit/s),
// and reports the process's CPU time per frame: on Wayland that includes PipeWire's thread, which
// copies each picture the compositor sends. Then the square stops and the child asks the core at
// the same tick whether anything changed, capturing only then, for 10 s: the still desktop's
// share of a core.
#include "ostreldesk_core.h"
#include "headless_gnome.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <QCoreApplication>
#include <QProcess>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr auto kTick = 33ms;
constexpr auto kStillDuration = 10s;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename T>
void bind(void *library, T &slot, const char *name)
{
    slot = reinterpret_cast<T>(dlsym(library, name));
    if (!slot)
        throw std::runtime_error(std::string("missing ") + name);
}

std::string executable()
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        throw std::runtime_error("cannot find the executable");
    return self;
}

// The child: "moving N" captures and encodes N frames at the tick; "still" watches a still desktop.
int measure(const std::string &mode, int frames)
{
    const std::string self = executable();
    void *library = dlopen((self.substr(0, self.rfind('/')) + "/libostreldesk_core.so").c_str(),
                           RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error(dlerror());
    decltype(&ostreldesk_capture_encode_display) captureEncode;
    decltype(&ostreldesk_video_encoder_create) encoderCreate;
    decltype(&ostreldesk_bytes_free) bytesFree;
    decltype(&ostreldesk_display_changed_area) changedArea;
    bind(library, captureEncode, "ostreldesk_capture_encode_display");
    bind(library, encoderCreate, "ostreldesk_video_encoder_create");
    bind(library, bytesFree, "ostreldesk_bytes_free");
    bind(library, changedArea, "ostreldesk_display_changed_area");

    const std::int64_t encoder = encoderCreate(kWidth, kHeight, 60, 24'000'000);
    const auto step = [&] {
        _OstrelBytesNative out{};
        std::uint32_t width = 0, height = 0;
        const std::int32_t status = captureEncode(encoder, 0, 1920, &out, &width, &height);
        bytesFree(&out);
        if (status != OSTRELDESK_STATUS_OK && status != OSTRELDESK_STATUS_NO_FRAME)
            throw std::runtime_error("capture failed with code " + std::to_string(status));
    };
    for (int i = 0; i < 30; ++i) { // the session's start and the encoder's first frames
        step();
        std::this_thread::sleep_for(kTick);
    }

    if (mode == "moving") {
        double work = 0;
        const double cpuStart = processCpuSeconds();
        auto next = Clock::now();
        for (int i = 0; i < frames; ++i) {
            const auto begin = Clock::now();
            step();
            work += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            next += kTick;
            std::this_thread::sleep_until(next);
        }
        std::printf("%.3f %.3f\n", work / frames, (processCpuSeconds() - cpuStart) * 1000.0 / frames);
        return 0;
    }

    _OstrelRectNative area{};
    changedArea(0, &area); // starts the tracking
    step();
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    int captures = 0;
    for (auto next = start; Clock::now() - start < kStillDuration;) {
        if (changedArea(0, &area) != OSTRELDESK_STATUS_OK || area.width != 0) {
            step();
            ++captures;
        }
        next += kTick;
        std::this_thread::sleep_until(next);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.4f %d\n", (processCpuSeconds() - cpuStart) / elapsed, captures);
    return 0;
}

// Runs this program as a measuring child in `environment`; its one line of figures.
std::string runChild(const QProcessEnvironment &environment, const QStringList &arguments)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QString::fromStdString(executable()), arguments);
    if (!child.waitForFinished(300'000) || child.exitCode() != 0)
        throw std::runtime_error("the measuring child failed");
    return child.readAllStandardOutput().trimmed().toStdString();
}

struct Figures {
    double msPerFrame = 0, cpuMsPerFrame = 0, stillShare = 0;
    int stillCaptures = 0;
};

Figures parse(const std::string &moving, const std::string &still)
{
    Figures f;
    std::sscanf(moving.c_str(), "%lf %lf", &f.msPerFrame, &f.cpuMsPerFrame);
    std::sscanf(still.c_str(), "%lf %d", &f.stillShare, &f.stillCaptures);
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc >= 2 && std::string(argv[1]) == "--measure")
            return measure(argv[2], argc > 3 ? std::stoi(argv[3]) : 0);
        QCoreApplication application(argc, argv);
        const QString frames = QString::number(argc > 1 ? std::stoi(argv[1]) : 300);

        Figures x11;
        {
            ostrel::test::XvfbDisplay display(kWidth, kHeight);
            ostrel::test::PatternWindow background(display.name(), 0, 0, kWidth, kHeight, {30, 160, 90}, {});
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.name()));
            environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
            std::string moving;
            {
                ostrel::test::ChangingArea square(display.name(), 0, kHeight - 8, 8, 8);
                moving = runChild(environment, {QStringLiteral("--measure"), QStringLiteral("moving"), frames});
            }
            x11 = parse(moving, runChild(environment, {QStringLiteral("--measure"), QStringLiteral("still")}));
        }

        Figures wayland;
        {
            ostrel::test::HeadlessGnome desktop({QStringLiteral("%1x%2").arg(kWidth).arg(kHeight)});
            std::string moving;
            {
                ostrel::test::GtkTestClient client(desktop, 30, 160, 90, true);
                moving = runChild(desktop.environment(), {QStringLiteral("--measure"), QStringLiteral("moving"), frames});
            }
            // The desktop's own background: a client with a text field would blink its caret.
            wayland = parse(moving, runChild(desktop.environment(), {QStringLiteral("--measure"), QStringLiteral("still")}));
        }

        std::printf("capture + encode at %dx%d, one frame every 33 ms, %s frames\n", kWidth, kHeight,
                    qPrintable(frames));
        std::printf("  X11 (Xvfb, XShm):           %.2f ms a frame, %.2f ms CPU a frame\n", x11.msPerFrame,
                    x11.cpuMsPerFrame);
        std::printf("  Wayland (mutter, PipeWire): %.2f ms a frame, %.2f ms CPU a frame\n", wayland.msPerFrame,
                    wayland.cpuMsPerFrame);
        std::printf("  Wayland / X11: %.2f (time), %.2f (CPU)\n", wayland.msPerFrame / x11.msPerFrame,
                    wayland.cpuMsPerFrame / x11.cpuMsPerFrame);
        std::printf("still desktop for 10 s, change check every 33 ms:\n");
        std::printf("  X11:     %.2f %% of a core, %d captures\n", x11.stillShare * 100, x11.stillCaptures);
        std::printf("  Wayland: %.2f %% of a core, %d captures\n", wayland.stillShare * 100, wayland.stillCaptures);
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "od_wayland_capture_bench: %s\n", error.what());
        return 1;
    }
}
