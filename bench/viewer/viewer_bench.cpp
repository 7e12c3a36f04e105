// The viewer's video path at 1920x1080.
//
// Stage 1, decode and present: access units of a moving 1080p picture from the core's own encoder
// go through the session controller exactly as relay frames do (secure channel on loopback,
// decoder worker, scaling into the pooled picture, acknowledgement); the time from the decode
// request to the presented picture is compared with the core's decoder alone on this thread,
// measured in the same run.
//
// Stage 2, end to end: the real server, the real `ostreldesk --host-session` on an Xvfb display of
// 1920x1080 with a moving bar, and the session window in this process. Latency is the time from
// the host's capture time (video header) to the picture presented in the window, over the relay
// lanes and over the direct media link, with the CPU of the host process and of this process.
//
// Usage: od_viewer_bench [seconds per end-to-end phase, default 8]

#include "in_process_session_window.h"
#include "viewer_e2e_support.h"

#include "core/native_desktop_core.h"
#include "core/video_decoder.h"
#include "network/byte_channel.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_window_app.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/display/x_test_client.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QTcpServer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::test;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const QString kPassword = QStringLiteral("B3nchPw9");

struct Percentiles {
    double p50 = 0, p99 = 0;
    std::size_t count = 0;
};

Percentiles percentiles(std::vector<double> values)
{
    Percentiles result;
    result.count = values.size();
    if (values.empty())
        return result;
    std::sort(values.begin(), values.end());
    result.p50 = values[values.size() / 2];
    result.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    return result;
}

double cpuSecondsOfSelf()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpuSecondsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Fields after the command: state is index 0, utime 11, stime 12 (clock ticks).
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

qint64 nowMicros()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// ---- Stage 1 ------------------------------------------------------------------------------------

std::vector<QByteArray> encodeMovingPicture(NativeDesktopCore &core, int frames)
{
    const auto encoder = core.videoEncoderCreate(kWidth, kHeight, 30, 8'000'000);
    std::vector<QByteArray> units;
    QByteArray rgba(qsizetype(kWidth) * kHeight * 4, char(0));
    for (int i = 0; i < frames; ++i) {
        auto *p = reinterpret_cast<unsigned char *>(rgba.data());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x, p += 4) {
                const bool bar = ((x - i * 24) % kWidth + kWidth) % kWidth < 64;
                p[0] = bar ? 240 : (unsigned char)(20 + (x / 40) % 2 * 30);
                p[1] = bar ? 240 : (unsigned char)(30 + (y / 30) % 2 * 30);
                p[2] = bar ? 240 : 60;
                p[3] = 255;
            }
        QByteArray unit = core.videoEncoderEncode(encoder, rgba);
        if (!unit.isEmpty())
            units.push_back(std::move(unit));
    }
    core.videoEncoderDestroy(encoder);
    return units;
}

void decodeAndPresent()
{
    auto core = NativeDesktopCore::tryLoad();
    if (!core) {
        std::printf("the native core did not load\n");
        return;
    }
    const auto units = encodeMovingPicture(*core, 240);

    // Baseline: the core's decoder alone, on this thread.
    std::vector<double> baseline;
    {
        const auto decoder = core->videoDecoderCreateWithHeader(extractSequenceHeader(units[0]), kWidth, kHeight, 60);
        for (const QByteArray &unit : units) {
            const auto start = std::chrono::steady_clock::now();
            auto frame = core->videoDecoderDecode(decoder, unit);
            baseline.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        core->videoDecoderDestroy(decoder);
    }

    // The viewer's path: a secure channel on loopback, the session controller on this thread.
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost, 0);
    auto viewerLane = runTask(ByteChannel::connectTo(QStringLiteral("127.0.0.1"), listener.serverPort(), 5s));
    spinUntil([&] { return listener.hasPendingConnections(); });
    auto hostLane = ByteChannel::adopt(listener.nextPendingConnection());
    const QString sessionId = QStringLiteral("bench-session");
    auto relay = runTask(SecureChannel::create(viewerLane, kPassword, sessionId));

    std::vector<double> presented;
    RemoteSessionInputs inputs;
    inputs.relayChannel = relay;
    inputs.remoteId = kViewerE2eHostId;
    RemoteSessionOptions options;
    options.onPresented = [&](qint64, qint64 micros) { presented.push_back(double(micros)); };
    auto state = RemoteSessionPageState::create(inputs, options);
    state->setArea(QSize(1440, 850));
    state->start();
    auto accepted = runTask(SecureChannel::acceptFirstPacket(hostLane, {kPassword}, sessionId), 10s);
    auto host = accepted.channel;
    host->send(PacketType::helloReply);
    spinFor(300ms); // the decoder worker starts
    auto paced = [&]() -> QCoro::Task<void> {
        for (const QByteArray &unit : units) {
            host->send(PacketType::videoFrame, encodeVideoFrame({nowMicros(), kWidth, kHeight}, unit));
            for (;;) {
                const RemotePacket packet = co_await host->receive(QDeadlineTimer(5s));
                if (packet.type == PacketType::frameAcknowledgement)
                    break;
            }
        }
    };
    runTask(paced(), 120s);
    state->dispose();
    host->close();

    const Percentiles base = percentiles(baseline);
    const Percentiles view = percentiles(presented);
    std::printf("decode and present, 1920x1080 to 1440x810 (%zu frames, %d decode failures)\n", view.count,
                state->decodeFailures());
    std::printf("  core decoder alone (baseline)   p50 %7.0f us   p99 %7.0f us\n", base.p50, base.p99);
    std::printf("  viewer decode + present          p50 %7.0f us   p99 %7.0f us   ratio p50 %.2f\n", view.p50, view.p99,
                base.p50 > 0 ? view.p50 / base.p50 : 0.0);
}

// ---- Stage 2 ------------------------------------------------------------------------------------

// A bar sweeping across the screen, repainted every 8 ms on a thread of its own.
class MovingBar {
public:
    explicit MovingBar(const std::string &display)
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
    ~MovingBar()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    PatternWindow m_window;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

void endToEnd(bool direct, std::chrono::seconds phase, RendezvousServerProcess &server, HostMainWindowDouble &mainWindow)
{
    std::vector<double> latencies;
    std::vector<double> presentTimes;
    bool measuring = false;
    SessionConnectorOptions options;
    if (!direct) {
        // No UDP at all: the relay lanes carry the video.
        options.directMedia.incoming = [](const QHostAddress &, quint16, QByteArrayView) { return false; };
        options.directMedia.outgoing = [](QByteArrayView) { return false; };
    }
    options.session.onPresented = [&](qint64 captureMicros, qint64 presentMicros) {
        if (!measuring)
            return;
        latencies.push_back(double(nowMicros() - captureMicros) / 1000.0);
        presentTimes.push_back(double(presentMicros));
    };
    InProcessSessionWindow window(server.port(), kPassword, options);
    auto state = [&] { return window.state(); };
    const bool started = spinUntil([&] { return state() && !state()->picture().isNull(); }, 30s);
    if (direct)
        spinUntil([&] { return state() && state()->directRoute(); }, 15s);
    else
        spinFor(5s); // past the direct path's attempt
    if (!started || (direct && !state()->directRoute())) {
        std::printf("%s: no %s session came about\n", direct ? "direct" : "relay", direct ? "direct" : "");
        return;
    }
    const qint64 hostPid = mainWindow.host()->processId();
    const double hostBefore = cpuSecondsOf(hostPid);
    const double selfBefore = cpuSecondsOfSelf();
    const auto begin = std::chrono::steady_clock::now();
    measuring = true;
    spinFor(phase);
    measuring = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double hostCpu = (cpuSecondsOf(hostPid) - hostBefore) / seconds * 100.0;
    const double selfCpu = (cpuSecondsOfSelf() - selfBefore) / seconds * 100.0;
    const Percentiles latency = percentiles(latencies);
    const Percentiles present = percentiles(presentTimes);
    std::printf("%-6s %5.1f frames/s   capture->presented p50 %6.1f ms  p99 %6.1f ms   decode+present p50 %5.0f us"
                "   CPU host %5.1f %%  viewer %5.1f %%\n",
                direct ? "direct" : "relay", double(latency.count) / seconds, latency.p50, latency.p99, present.p50,
                hostCpu, selfCpu);
    window.finish();
    spinUntil([&] { return mainWindow.host()->state() == QProcess::NotRunning; }, 10s);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    QTemporaryDir appData;
    qputenv("APPDATA", appData.path().toUtf8());

    decodeAndPresent();

    XvfbDisplay display(kWidth, kHeight);
    MovingBar bar(display.name());
    RendezvousServerProcess server;
    HostMainWindowDouble mainWindow(server, display.name(), {kPassword});
    std::printf("end to end, host on Xvfb %dx%d with a moving bar, %d s per phase\n", kWidth, kHeight, seconds);
    endToEnd(false, std::chrono::seconds(seconds), server, mainWindow);
    endToEnd(true, std::chrono::seconds(seconds), server, mainWindow);
    return 0;
}
