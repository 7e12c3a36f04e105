// The host's sound, measured.
//
// Stage 1, the host's processor time for sound alone: the product's capture (PulseAudio monitor,
// Opus encoding) in this process against a private PulseAudio server, first while nothing plays,
// then while a tone plays; as a baseline, the same number of 20 ms frames encoded with libopus
// alone, in the same run.
//
// Stage 2, delay: the real server, the real `ostreldesk --host-session` on an Xvfb display
// capturing one private PulseAudio server, the session window in this process playing into a
// second one, over loopback. Short beeps are played into the host's output; two recorders in this
// process read both outputs' monitors in 5 ms pieces and time each beep's onset on either side.
//
// Usage: od_sound_bench [seconds per measurement, default 10]

#include "in_process_session_window.h"
#include "viewer_e2e_support.h"

#include "network/sound_packets.h"
#include "sound/opus_sound_codec.h"
#include "sound/sound_capture.h"
#include "sound/sound_playback.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/sound/pulse_server_process.h"

#include <pulse/simple.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kPassword = QStringLiteral("B3nchPw9");
using Clock = std::chrono::steady_clock;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// ---- Stage 1 -------------------------------------------------------------------------------

void processorTime(PulseServerProcess &pulse, int seconds)
{
    std::printf("stage 1: the host's processor time for sound alone, %d s each\n", seconds);
    quint64 packets = 0;
    auto capture = createSoundCapture([&](quint64, QByteArray) { ++packets; }, pulse.server());

    const double silentStart = processCpuSeconds();
    spinFor(std::chrono::seconds(seconds));
    const double silentCpu = processCpuSeconds() - silentStart;
    std::printf("  nothing playing: %.3f %% of a core, %llu packets, capturing=%s\n",
                100.0 * silentCpu / seconds, static_cast<unsigned long long>(packets),
                capture->isCapturing() ? "yes" : "no");

    const auto tone = pulse.playTone(440, seconds + 30);
    spinUntil([&] { return packets > 10; }, 30s);
    const quint64 before = packets;
    const double playingStart = processCpuSeconds();
    spinFor(std::chrono::seconds(seconds));
    const double playingCpu = processCpuSeconds() - playingStart;
    const quint64 encoded = packets - before;
    std::printf("  a tone playing:  %.3f %% of a core, %llu packets (%.1f per second)\n",
                100.0 * playingCpu / seconds, static_cast<unsigned long long>(encoded),
                double(encoded) / seconds);

    // The baseline: libopus encoding the same number of frames of the same tone, nothing else.
    OpusSoundEncoder encoder;
    const QByteArray samples = sineSamples(440, double(encoded) * 0.02 + 0.02);
    const auto *values = reinterpret_cast<const qint16 *>(samples.constData());
    const std::size_t frameValues = std::size_t(kSoundFrameSamples) * kSoundChannels;
    const double encodeStart = processCpuSeconds();
    std::size_t bytes = 0;
    for (quint64 n = 0; n < encoded; ++n)
        bytes += std::size_t(encoder.encode({values + n * frameValues, frameValues}).size());
    const double encodeCpu = processCpuSeconds() - encodeStart;
    std::printf("  baseline, libopus alone on the same frames: %.3f %% of a core (%.1f kbit/s)\n",
                100.0 * encodeCpu / seconds, double(bytes) * 8 / 1000 / seconds);
    std::printf("  capture and encoding / encoding alone: %.2fx\n", encodeCpu > 0 ? playingCpu / encodeCpu : 0.0);
}

// ---- Stage 2 -------------------------------------------------------------------------------

// Reads an output's monitor in 5 ms pieces on a thread of its own and notes when each beep began:
// the first loud sample after at least 200 ms of quiet, timed from the read that returned it.
class OnsetRecorder {
public:
    OnsetRecorder(const QString &server, const QString &device) : m_server(server.toStdString()), m_device(device.toStdString())
    {
        m_thread = std::thread([this] { run(); });
    }
    ~OnsetRecorder()
    {
        m_stop = true;
        m_thread.join();
    }
    std::vector<Clock::time_point> onsets()
    {
        std::lock_guard lock(m_mutex);
        return m_onsets;
    }
    bool failed() const { return m_failed; }

private:
    void run()
    {
        const pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 2};
        constexpr std::size_t kFrames = 240; // 5 ms
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = kFrames * 4;
        int error = 0;
        pa_simple *stream = pa_simple_new(m_server.c_str(), "od_sound_bench", PA_STREAM_RECORD, m_device.c_str(),
                                          "onsets", &format, nullptr, &attr, &error);
        if (!stream) {
            m_failed = true;
            return;
        }
        std::vector<qint16> piece(kFrames * 2);
        std::size_t quiet = 48000;
        while (!m_stop) {
            if (pa_simple_read(stream, piece.data(), piece.size() * sizeof(qint16), &error) < 0) {
                m_failed = true;
                break;
            }
            const auto now = Clock::now();
            for (std::size_t i = 0; i < kFrames; ++i) {
                if (std::abs(int(piece[2 * i])) >= 3000) {
                    if (quiet >= 9600) {
                        // The piece's last sample arrived just now.
                        const auto at = now - std::chrono::microseconds((kFrames - i) * 1'000'000 / 48000);
                        std::lock_guard lock(m_mutex);
                        m_onsets.push_back(at);
                    }
                    quiet = 0;
                } else {
                    ++quiet;
                }
            }
        }
        pa_simple_free(stream);
    }

    std::string m_server;
    std::string m_device;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_onsets;
    std::thread m_thread;
};

// `seconds` of 1 kHz beeps, 60 ms every 500 ms, with digital silence between them (the output
// keeps playing, so the host keeps capturing).
QByteArray beeps(double seconds)
{
    QByteArray out = sineSamples(1000, seconds, 0.6);
    auto *values = reinterpret_cast<qint16 *>(out.data());
    const qsizetype frames = out.size() / 4;
    for (qsizetype i = 0; i < frames; ++i)
        if (i % 24000 >= 2880)
            values[2 * i] = values[2 * i + 1] = 0;
    return out;
}

void delay(PulseServerProcess &hostPulse, int seconds)
{
    std::printf("stage 2: delay from the host's output to the viewer's, over loopback, %d s\n", seconds);
    QTemporaryDir appData;
    qputenv("APPDATA", appData.path().toUtf8());
    PulseServerProcess viewerPulse;
    XvfbDisplay display(640, 480);
    RendezvousServerProcess server;
    HostMainWindowDouble mainWindow(server, display.name(), {kPassword});

    SessionConnectorOptions options;
    options.session.soundOutput = [&viewerPulse] { return createSoundPlayback(viewerPulse.server()); };
    InProcessSessionWindow window(server.port(), kPassword, std::move(options));
    if (!spinUntil([&] { return window.state() && window.state()->soundAgreed(); }, 60s)) {
        std::printf("  the session did not agree on sound\n");
        return;
    }

    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("beeps.raw"));
    QFile out(file);
    out.open(QIODevice::WriteOnly);
    out.write(beeps(seconds + 5));
    out.close();
    OnsetRecorder atHost(hostPulse.server(), PulseServerProcess::kSink + QStringLiteral(".monitor"));
    OnsetRecorder atViewer(viewerPulse.server(), PulseServerProcess::kSink + QStringLiteral(".monitor"));
    QProcess player;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), hostPulse.server());
    player.setProcessEnvironment(environment);
    player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--raw"),
                                           QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                           QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=200"), file});
    spinFor(std::chrono::seconds(seconds + 3));
    player.kill();
    player.waitForFinished(5000);

    const auto sent = atHost.onsets();
    const auto heard = atViewer.onsets();
    std::vector<double> delays;
    for (const auto &beep : sent) {
        const auto match = std::find_if(heard.begin(), heard.end(), [&](const Clock::time_point &t) {
            return t >= beep && t - beep < 400ms;
        });
        if (match != heard.end())
            delays.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(*match - beep).count()) / 1000);
    }
    std::printf("  beeps at the host %zu, matched at the viewer %zu%s\n", sent.size(), delays.size(),
                atHost.failed() || atViewer.failed() ? " (a recorder failed)" : "");
    std::printf("  delay host output -> viewer output: p50 %.1f ms, p95 %.1f ms (goal p50 <= 80 ms)\n",
                percentile(delays, 0.5), percentile(delays, 0.95));
    const SoundReceiverCounters counters = window.state() ? window.state()->soundCounters() : SoundReceiverCounters{};
    std::printf("  viewer: %llu packets decoded, %llu concealed, %llu recovered, %llu frames dropped to catch up\n",
                static_cast<unsigned long long>(counters.packets), static_cast<unsigned long long>(counters.concealed),
                static_cast<unsigned long long>(counters.recovered),
                static_cast<unsigned long long>(counters.droppedFrames));
    window.finish();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    PulseServerProcess hostPulse;
    // The host-session child takes its sound server from this process's environment.
    qputenv("PULSE_SERVER", hostPulse.server().toUtf8());
    processorTime(hostPulse, seconds);
    delay(hostPulse, seconds);
    return 0;
}
