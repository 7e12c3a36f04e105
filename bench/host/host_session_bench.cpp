// The whole host session at 1920x1080 with a moving pattern: frames per second reaching a
// viewer and the latency from the header's capture time to the decoded picture, over the relay
// lanes and over the direct media link, and the host process's CPU per frame. The baseline is
// the core alone (capture + encode in a loop on the same display) measured in the same run, so
// the ratios say what share the session costs. The header's capture time is taken once the
// worker has replied, so the latency covers sending, transport and decoding, not capture+encode.
// The plain pacing (at most one capture per frame interval, ticks every 33 ms, a forced
// fluid profile on the direct link) caps its rate well below the core's: that cap is part of
// what the ratio shows. Each phase runs again with the viewer taking up smooth video (frame
// deadlines at up to 60 frames per second, the relay window by time and bytes, the direct path's
// rate controller); the viewer here sends no reception reports, so on the direct path the
// controller holds its starting rate.
//
// Then the host process's processor time per frame against ffmpeg (x11grab + libx264 ultrafast,
// zero latency, no duplicated frames) on the same display and the same moving picture, and two
// phases that change little or nothing: a still desktop shared for 60 s with a viewer attached
// (processor share of the host process against the goal of 0.1 % of a core, frames sent; then the
// time from drawing a change to the viewer's picture of it, which the host must not delay), and
// typing into a terminal-like window, one character cell drawn every 50 ms (processor share,
// frames sent).
//
// Usage: od_host_session_bench [seconds per phase, default 6] [still]
// With "still" only the still-desktop phases run.

#include "host_session_support.h"

#include "core/native_desktop_core.h"
#include "network/session_capabilities.h"
#include "network/session_packets.h"

#include "support/coro_test.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace ostrel;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const QString kPassword = QStringLiteral("B3nchPw9");
// A still desktop is watched this long: long enough that the few timers a session keeps (the
// viewer's keep-alives every 12 s among them) weigh as they do over hours.
constexpr std::chrono::seconds kStillPhase{60};
// What a still desktop with a viewer attached may cost the host process, share of one core.
constexpr double kStillGoal = 0.001;

// A still desktop: panels and lines of "text".
std::vector<test::ColorRect> desktopRects()
{
    std::vector<test::ColorRect> rects = {{0, 0, kWidth, 36, {40, 44, 52}},
                                          {0, 36, 300, kHeight - 36, {230, 232, 236}},
                                          {320, 60, 1560, 980, {255, 255, 255}}};
    for (int line = 0; line < 50; ++line)
        rects.push_back({340, 80 + line * 18, 300 + (line * 181) % 1100, 3, {30, 30, 30}});
    return rects;
}

// Typing into a terminal: one 9 x 18 character cell drawn every 50 ms (20 characters a second),
// lines of 80, on a dark window.
class Typing {
public:
    explicit Typing(const std::string &display)
        : m_window(display, 200, 150, 80 * 9 + 20, 40 * 18 + 20, {16, 16, 16}, {})
    {
        m_thread = std::thread([this] {
            for (int typed = 0; !m_stop; ++typed) {
                const int column = typed % 80, row = (typed / 80) % 40;
                m_window.fill({10 + column * 9 + 1, 10 + row * 18 + 3, 7, 12,
                               {200, 200, std::uint8_t(120 + typed % 100)}});
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~Typing()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    test::PatternWindow m_window;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A bar sweeping across the screen, repainted every 8 ms on a thread of its own.
class MovingPattern {
public:
    explicit MovingPattern(const std::string &display)
        : m_window(display, 0, 0, kWidth, kHeight, {20, 30, 60}, {{200, 200, 400, 300, {230, 200, 40}}})
    {
        m_thread = std::thread([this] {
            int x = 0;
            while (!m_stop) {
                m_window.fill({x, 0, 64, kHeight, {20, 30, 60}});
                x = (x + 24) % (kWidth - 64);
                m_window.fill({x, 0, 64, kHeight, {240, 240, 240}});
                std::this_thread::sleep_for(8ms);
            }
        });
    }
    ~MovingPattern()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    test::PatternWindow m_window;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double coreAloneFramesPerSecond(const std::string &display, std::chrono::seconds duration)
{
    double fps = 0;
    test::runOnDisplayThread(display, [&] {
        auto core = NativeDesktopCore::tryLoad();
        if (!core)
            throw std::runtime_error("no core");
        std::int64_t encoder = 0;
        int frames = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < duration) {
            const auto picture = core->captureRgbaDisplay(0);
            if (!picture)
                continue;
            if (!encoder)
                encoder = core->videoEncoderCreate(picture->width, picture->height, 60, 24'000'000);
            core->videoEncoderEncode(encoder, picture->rgba);
            ++frames;
        }
        core->videoEncoderDestroy(encoder);
        fps = frames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    return fps;
}

// User + system CPU time of a process, seconds.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the command: state is field 3; utime and stime are fields 14 and 15.
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return double(values[std::min(values.size() - 1, std::size_t(p * double(values.size())))]) / 1000.0;
}

struct PhaseResult {
    std::vector<double> changeMs; // drawing to the viewer's decoded picture, after the phase
    double framesPerSecond = 0;
    double hostCpuShare = 0; // of one core
    double p50Ms = 0;
    double p95Ms = 0;
    double hostCpuMsPerFrame = 0;
    int undecodable = 0;
};

// `smooth`: the viewer takes up smooth video (capability answer naming it), as our own viewer does;
// otherwise it answers nothing and the host keeps the plain pacing.
// Draws a small change `count` times into `window`, each after 1.5 s in which the host can settle
// into its still state again, and times each from the drawing to the viewer's decoded picture (ms).
std::vector<double> timeChanges(test::PatternWindow &window, const test::ViewerLaneLog &log, int count)
{
    // Wakes the wait below now and then, should no packet come at all.
    QTimer wake;
    wake.start(100);
    std::vector<double> delays;
    for (int change = 0; change < count; ++change) {
        test::spinFor(1500ms);
        const int before = log.videoFrames;
        const auto start = std::chrono::steady_clock::now();
        window.fill({kWidth - 200, kHeight - 120, 48, 48, {std::uint8_t(change % 2 ? 40 : 220), 90, 160}});
        while (log.videoFrames == before && std::chrono::steady_clock::now() - start < 5s)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (log.videoFrames != before)
            delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return delays;
}

PhaseResult runSession(const std::string &display, bool direct, std::chrono::seconds duration, int warmUpFrames = 3,
                       bool smooth = false, test::PatternWindow *changes = nullptr)
{
    test::RendezvousServerProcess server;
    auto core = NativeDesktopCore::tryLoad();
    test::TestMainWindow mainWindow(server);
    test::TestViewer viewer(*core, server);
    const auto session = mainWindow.approve();
    mainWindow.startHost(session, display, {kPassword});
    viewer.connect(session.sessionId, session.relayToken, kPassword);
    // A keep-alive every 12 s, as the product's viewer sends: without them the host ends a session
    // silent for 36 s, and they are part of what a still desktop costs.
    QTimer keepAlive;
    QObject::connect(&keepAlive, &QTimer::timeout, [&viewer] { viewer.sendControl(PacketType::keepAlive); });
    keepAlive.start(12000);
    if (smooth)
        viewer.sendMedia(kCapabilityAnswerType, CapabilitySet{SessionCapability::smoothVideo}.toPayload());
    test::ViewerLaneLog *log = &viewer.media;
    if (direct) {
        if (!viewer.establishDirectMedia(session.sessionId, session.relayToken, kPassword))
            throw std::runtime_error("no direct media link");
        log = &viewer.direct;
        test::spinUntil([&] { return viewer.direct.videoFrames >= warmUpFrames; }, 15s);
    } else {
        test::spinUntil([&] { return viewer.media.videoFrames >= warmUpFrames; }, 15s);
    }
    test::spinFor(1s); // the start-up's own work (worker, encoder, first keyframes) settles
    // Warm-up over; measure.
    const int framesBefore = log->videoFrames;
    log->latenciesMicros.clear();
    const double cpuBefore = processCpuSeconds(mainWindow.process().processId());
    const auto start = std::chrono::steady_clock::now();
    test::spinFor(duration);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processCpuSeconds(mainWindow.process().processId()) - cpuBefore;
    const int frames = log->videoFrames - framesBefore;
    PhaseResult result;
    result.framesPerSecond = frames / elapsed;
    result.p50Ms = percentile(log->latenciesMicros, 0.50);
    result.p95Ms = percentile(log->latenciesMicros, 0.95);
    result.hostCpuMsPerFrame = frames > 0 ? cpu * 1000.0 / frames : 0;
    result.hostCpuShare = cpu / elapsed;
    result.undecodable = viewer.undecodableFrames;
    if (changes)
        result.changeMs = timeChanges(*changes, *log, 5);
    mainWindow.writeLine(QStringLiteral("DISCONNECT"));
    mainWindow.waitForExit(10s);
    return result;
}

struct FfmpegRun {
    double framesPerSecond = 0;
    double cpuMsPerFrame = 0;
};

// ffmpeg grabbing and encoding `frames` frames of the display as fast as it can, with -benchmark's
// own figures (probing and start-up excluded from the real time, not from the processor time).
FfmpegRun ffmpegGrab(const std::string &display, int frames)
{
    const std::string command =
        "ffmpeg -hide_banner -nostdin -benchmark -y -f x11grab -framerate 1000 -video_size 1920x1080 -i " + display +
        " -frames:v " + std::to_string(frames) +
        // Without passthrough ffmpeg duplicates frames to keep a constant 1000 frames/s, and a
        // duplicate costs neither a grab nor a real encode: every frame must be a capture.
        " -fps_mode passthrough -c:v libx264 -preset ultrafast -tune zerolatency -b:v 24M -maxrate 24M -bufsize 12M"
        " -pix_fmt yuv420p -f h264 /dev/null 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run ffmpeg");
    std::string output;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    if (pclose(pipe) != 0)
        throw std::runtime_error("ffmpeg failed: " + output.substr(output.size() > 2000 ? output.size() - 2000 : 0));
    const std::regex times(R"(utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s)");
    std::smatch match;
    if (!std::regex_search(output, match, times) || std::stod(match[3]) <= 0)
        throw std::runtime_error("no rtime in ffmpeg's output");
    return {frames / std::stod(match[3]), (std::stod(match[1]) + std::stod(match[2])) * 1000.0 / frames};
}

void printStill(const PhaseResult &still, const PhaseResult &smoothStill)
{
    for (const auto &[name, result] :
         {std::pair{"still desktop, viewer attached", still}, std::pair{"  the same, smooth video", smoothStill}})
        std::printf("%-28s host process %.3f %% of a core (%.2f of the %.1f %% goal), %.2f frames/s sent over "
                    "%lld s\n",
                    name, result.hostCpuShare * 100.0, result.hostCpuShare / kStillGoal, kStillGoal * 100.0,
                    result.framesPerSecond, static_cast<long long>(kStillPhase.count()));
    for (const auto &[name, result, interval] : {std::tuple{"  then a change", still, 1000.0 / 30},
                                                 std::tuple{"  the same, smooth video", smoothStill, 1000.0 / 60}}) {
        std::vector<double> delays = result.changeMs;
        std::sort(delays.begin(), delays.end());
        if (delays.empty()) {
            std::printf("%-28s never reached the viewer\n", name);
            continue;
        }
        std::printf("%-28s drawing to decoded picture median %.1f ms, at most %.1f ms (%zu changes 1.5 s apart; "
                    "frame interval %.1f ms)\n",
                    name, delays[delays.size() / 2], delays.back(), delays.size(), interval);
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const auto seconds = std::chrono::seconds(argc > 1 ? std::max(2, std::atoi(argv[1])) : 6);
    const bool stillOnly = argc > 2 && std::string(argv[2]) == "still";

    test::XvfbDisplay display(kWidth, kHeight);
    if (stillOnly) {
        test::PatternWindow desktop(display.name(), 0, 0, kWidth, kHeight, {200, 200, 200}, desktopRects());
        const PhaseResult still = runSession(display.name(), false, kStillPhase, 1, false, &desktop);
        const PhaseResult smoothStill = runSession(display.name(), false, kStillPhase, 1, true, &desktop);
        printStill(still, smoothStill);
        return 0;
    }
    double baseline = 0;
    PhaseResult relay, direct, smoothRelay, smoothDirect;
    FfmpegRun ffmpeg;
    {
        MovingPattern pattern(display.name());
        baseline = coreAloneFramesPerSecond(display.name(), seconds);
        relay = runSession(display.name(), false, seconds);
        direct = runSession(display.name(), true, seconds);
        smoothRelay = runSession(display.name(), false, seconds, 3, true);
        smoothDirect = runSession(display.name(), true, seconds, 3, true);
        ffmpeg = ffmpegGrab(display.name(), std::max(300, int(relay.framesPerSecond * double(seconds.count()))));
    }
    // Painted once the moving picture is gone, so nothing of it is left to repaint.
    test::PatternWindow desktop(display.name(), 0, 0, kWidth, kHeight, {200, 200, 200}, desktopRects());
    const PhaseResult still = runSession(display.name(), false, kStillPhase, 1, false, &desktop);
    const PhaseResult smoothStill = runSession(display.name(), false, kStillPhase, 1, true, &desktop);
    PhaseResult typing, smoothTyping;
    {
        Typing typist(display.name());
        typing = runSession(display.name(), false, seconds, 1);
        smoothTyping = runSession(display.name(), false, seconds, 1, true);
    }

    std::printf("1920x1080, moving pattern, %lld s per phase\n", static_cast<long long>(seconds.count()));
    std::printf("%-28s %8.1f frames/s\n", "core alone (capture+encode)", baseline);
    for (const auto &[name, result] :
         {std::pair{"session over relay", relay}, std::pair{"session over direct link", direct},
          std::pair{"smooth video over relay", smoothRelay}, std::pair{"smooth video over direct", smoothDirect}}) {
        std::printf("%-28s %8.1f frames/s  (%.2f of core alone)  latency p50 %.1f ms  p95 %.1f ms  "
                    "host CPU %.2f ms/frame  undecodable %d\n",
                    name, result.framesPerSecond, baseline > 0 ? result.framesPerSecond / baseline : 0.0,
                    result.p50Ms, result.p95Ms, result.hostCpuMsPerFrame, result.undecodable);
    }
    std::printf("%-28s %8.1f frames/s  processor %.2f ms/frame; host session over relay uses %.2fx less "
                "(direct link %.2fx)\n",
                "ffmpeg x11grab+libx264", ffmpeg.framesPerSecond, ffmpeg.cpuMsPerFrame,
                relay.hostCpuMsPerFrame > 0 ? ffmpeg.cpuMsPerFrame / relay.hostCpuMsPerFrame : 0.0,
                direct.hostCpuMsPerFrame > 0 ? ffmpeg.cpuMsPerFrame / direct.hostCpuMsPerFrame : 0.0);
    printStill(still, smoothStill);
    for (const auto &[name, result] :
         {std::pair{"typing into a terminal", typing}, std::pair{"  the same, smooth video", smoothTyping}})
        std::printf("%-28s host process %.2f %% of a core, %.1f frames/s sent (20 characters/s typed), latency p50 "
                    "%.1f ms\n",
                    name, result.hostCpuShare * 100.0, result.framesPerSecond, result.p50Ms);
    return 0;
}
