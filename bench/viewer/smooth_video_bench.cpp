// Smooth video end to end: the real server on loopback, the real `ostreldesk --host-session` on an
// Xvfb display of 1920x1080 with constant motion, and the session window in this process on a
// second Xvfb display (a real X window, not the offscreen platform).
//
// Two scenes on the host display: a terminal printing continuously (xterm running `ls -lR` in a
// loop), and a 1080p moving picture (a full-screen textured picture panning every 16.7 ms). For
// each scene, six phases of a new session each:
//   relay  plain / smooth       video on the relay lanes (the viewer's UDP is blocked)
//   direct plain / smooth       video on the direct media link
//   2 % loss         smooth     direct media through a seeded lossy proxy (TCP passes untouched)
//   20 Mbit/s        smooth     direct media through the proxy's rate limit and its bounded queue
// "plain" is a viewer that leaves the smooth-video value out of its answer (the host keeps the
// plain pacing); "smooth" is the viewer's default set.
//
// Per phase: how often the host screen really changed (a busy machine slows the terminal), frames
// presented per second in the window, capture->presented latency p50/p95 (host
// and viewer share this machine's clock; the capture time is µs since the epoch), the video bit
// rate this process received (TCP bytes from the server or proxy plus direct media datagrams),
// the longest gap between two presented frames, the host's own frame rate from its statistics
// line (frames handed to the relay and the direct link per second, captures per second, and the
// encoder's target bit rate), the time to decode and scale a frame, the CPU of the host process
// and of this process, and the session window's status text at the end.
//
// The latency starts at the header's capture time, which the host stamps when the encoded frame
// is ready to send.
//
// Usage: od_smooth_video_bench [seconds measured per phase, default 6] [terminal|picture|both]

#include "in_process_session_window.h"
#include "viewer_e2e_support.h"

#include "network/session_capabilities.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_window_app.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/display/x_test_client.h"
#include "support/network/udp_loss_proxy.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::test;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const QString kPassword = QStringLiteral("B3nchPw9");

qint64 epochMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double cpuSecondsOfSelf()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Bytes this process received so far on each of its TCP connections whose peer port is
// `peerPort`, by socket inode (so that a connection opened or closed between two readings counts
// only what it received in between).
std::map<ino_t, quint64> tcpBytesReceived(quint16 peerPort)
{
    std::map<ino_t, quint64> bytes;
    QDirIterator entries(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files);
    while (entries.hasNext()) {
        bool ok = false;
        const int fd = entries.next().section(QLatin1Char('/'), -1).toInt(&ok);
        struct stat info {};
        if (!ok || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_storage peer{};
        length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
            continue;
        quint16 port = 0;
        if (peer.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in &>(peer).sin_port);
        else if (peer.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6 &>(peer).sin6_port);
        if (port != peerPort)
            continue;
        tcp_info tcp{};
        length = sizeof tcp;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &tcp, &length) == 0)
            bytes[info.st_ino] = tcp.tcpi_bytes_received;
    }
    return bytes;
}

quint64 receivedSince(const std::map<ino_t, quint64> &before, const std::map<ino_t, quint64> &after)
{
    quint64 total = 0;
    for (const auto &[inode, bytes] : after) {
        const auto earlier = before.find(inode);
        total += bytes - (earlier == before.end() ? 0 : std::min(earlier->second, bytes));
    }
    return total;
}

// The host's statistics line: "host captures=… udp=… tcp=… …", written every 2 s to its
// diagnostic log with a local timestamp.
struct HostStatistics {
    QDateTime time;
    quint64 captures = 0;
    quint64 frames = 0; // udp + tcp
    quint64 skipInFlight = 0; // steps held back by frames under way on the relay
    quint64 bitrate = 0; // the encoder's target, bits per second
};

QString findHostLog(const QString &appData)
{
    QDirIterator files(appData, {QStringLiteral("direct-media.log")}, QDir::Files, QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
}

qint64 logSize(const QString &appData)
{
    const QString path = findHostLog(appData);
    return path.isEmpty() ? 0 : QFileInfo(path).size();
}

// The newest statistics line written after `fromOffset` (the log is shared by the host processes
// of all phases, so each phase reads only what came after its start).
std::optional<HostStatistics> newestHostStatistics(const QString &appData, qint64 fromOffset)
{
    QFile file(findHostLog(appData));
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly) || !file.seek(fromOffset))
        return std::nullopt;
    std::optional<HostStatistics> newest;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw);
        const int at = line.indexOf(QStringLiteral(" host captures="));
        if (at < 0)
            continue;
        HostStatistics statistics;
        statistics.time = QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
        quint64 udp = 0, tcp = 0;
        for (const QString &field : line.mid(at + 6).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString key = field.section(QLatin1Char('='), 0, 0);
            const quint64 value = field.section(QLatin1Char('='), 1).toULongLong();
            if (key == QLatin1String("captures"))
                statistics.captures = value;
            else if (key == QLatin1String("udp"))
                udp = value;
            else if (key == QLatin1String("tcp"))
                tcp = value;
            else if (key == QLatin1String("skipInFlight"))
                statistics.skipInFlight = value;
            else if (key == QLatin1String("bitrate"))
                statistics.bitrate = value;
        }
        statistics.frames = udp + tcp;
        if (statistics.time.isValid())
            newest = statistics;
    }
    return newest;
}

// ---- Scenes ------------------------------------------------------------------------------------

// A terminal printing continuously, the size the issue measured with. It runs at the lowest
// priority: `ls -lR` in a loop prints as fast as a processor lets it, and on these two cores,
// shared by both ends and both X servers, it would otherwise take the processor time that the
// viewer has on a machine of its own. It still changes the screen well over 60 times a second
// (the scene column).
class ScrollingTerminal {
public:
    explicit ScrollingTerminal(const std::string &display)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(QStringLiteral("nice"));
        m_process.setArguments({QStringLiteral("-n"), QStringLiteral("19"), QStringLiteral("xterm"),
                                QStringLiteral("-geometry"), QStringLiteral("200x60+0+0"), QStringLiteral("-e"),
                                QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("while :; do ls -lR /usr; done")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("xterm did not start (scripts/install-deps installs it)");
    }
    ~ScrollingTerminal()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

// ---- Phases ------------------------------------------------------------------------------------

enum class Path { relay, direct, loss, rateLimit };

struct PhaseSetup {
    const char *scene;
    Path path;
    bool smooth;
    const ScreenChangeCounter *motion; // samples the scene on the host display
};

struct PhaseResult {
    PhaseSetup phase{};
    bool ran = false;
    QString failure;
    double seconds = 0;
    double framesPerSecond = 0;
    double latencyP50 = 0, latencyP95 = 0; // ms
    double megabitsPerSecond = 0;
    double longestFreeze = 0; // ms
    double sceneChangesPerSecond = 0; // how often the host screen really changed
    double decodeP50 = 0;             // ms spent decoding and scaling a presented frame
    double hostCpu = 0, viewerCpu = 0; // % of one core
    double hostFramesPerSecond = -1, hostCapturesPerSecond = -1, hostHeldPerSecond = -1;
    double hostTargetMegabits = -1; // the encoder's target at the end
    bool directAtEnd = false;
    quint64 datagramsLost = 0, datagramsImpaired = 0;
    QString status;
};

const char *pathName(Path path)
{
    switch (path) {
    case Path::relay:
        return "relay";
    case Path::direct:
        return "direct";
    case Path::loss:
        return "direct 2% loss";
    case Path::rateLimit:
        return "direct 20 Mbit/s";
    }
    return "";
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(double(values.size()) * share))];
}

PhaseResult runPhase(const PhaseSetup &phase, std::chrono::seconds length, RendezvousServerProcess &server,
                     HostMainWindowDouble &mainWindow)
{
    PhaseResult result;
    result.phase = phase;
    std::unique_ptr<UdpLossProxy> proxy;
    if (phase.path == Path::loss || phase.path == Path::rateLimit) {
        // Every viewer lane crosses the proxy; its datagrams can only reach the host through the
        // server's UDP relay, so the direct media link's video crosses it too.
        proxy = std::make_unique<UdpLossProxy>(QHostAddress::LocalHost, server.port(), true);
        NetworkImpairment impairment{.seed = 2026};
        if (phase.path == Path::loss) {
            impairment.loss = 0.02;
            impairment.impairFromSize = 200; // probes and registrations pass
        } else {
            impairment.rateBitsPerSecond = 20'000'000;
        }
        proxy->setImpairment(UdpLossProxy::Direction::toClient, impairment);
    }
    const quint16 port = proxy ? proxy->port() : server.port();

    bool measuring = false;
    std::vector<double> latencies;
    std::vector<double> decodeTimes;
    std::chrono::steady_clock::time_point lastPresent;
    double longestGap = 0;
    quint64 datagramBytes = 0;
    auto noteGap = [&](std::chrono::steady_clock::time_point now) {
        longestGap = std::max(longestGap, std::chrono::duration<double, std::milli>(now - lastPresent).count());
        lastPresent = now;
    };

    SessionConnectorOptions options;
    if (!phase.smooth)
        options.session.capabilities.erase(SessionCapability::smoothVideo);
    if (phase.path == Path::relay) {
        // No UDP at all: the relay lanes carry the video.
        options.directMedia.incoming = [](const QHostAddress &, quint16, QByteArrayView) { return false; };
        options.directMedia.outgoing = [](QByteArrayView) { return false; };
    } else {
        options.directMedia.incoming = [&](const QHostAddress &, quint16, QByteArrayView datagram) {
            if (measuring)
                datagramBytes += quint64(datagram.size());
            return true;
        };
    }
    options.session.onPresented = [&](qint64 captureMicros, qint64 decodeMicros) {
        if (!measuring)
            return;
        latencies.push_back(double(epochMicros() - captureMicros) / 1000.0);
        decodeTimes.push_back(double(decodeMicros) / 1000.0);
        noteGap(std::chrono::steady_clock::now());
    };

    const qint64 logOffset = logSize(mainWindow.appDataPath());
    InProcessSessionWindow window(port, kPassword, options, kSessionWindowRect);
    auto state = [&] { return window.state(); };

    const bool pictured = spinUntil([&] { return state() && !state()->picture().isNull(); }, 30s);
    bool ready = pictured;
    if (pictured && phase.path == Path::relay)
        spinFor(5s); // past the direct path's attempt, which fails without UDP
    else if (pictured)
        ready = spinUntil([&] { return state() && state()->directRoute(); }, 20s);
    if (!pictured) {
        result.failure = QStringLiteral("no picture within 30 s");
    } else if (!ready) {
        result.failure = QStringLiteral("the direct path did not come up within 20 s");
    } else {
        spinFor(2s); // settling: the first keyframe and any ramp-up of the bit rate
        const auto udpBefore = proxy ? proxy->counters(UdpLossProxy::Direction::toClient) : UdpLossProxy::Counters{};
        const auto tcpBefore = tcpBytesReceived(port);
        const auto hostBefore = newestHostStatistics(mainWindow.appDataPath(), logOffset);
        const qint64 hostPid = mainWindow.host() ? mainWindow.host()->processId() : 0;
        const double hostCpuBefore = cpuSecondsOf(hostPid);
        const double viewerCpuBefore = cpuSecondsOfSelf();
        const auto changesBefore = phase.motion->changes();
        const auto begin = std::chrono::steady_clock::now();
        lastPresent = begin;
        measuring = true;
        spinFor(length);
        measuring = false;
        const auto end = std::chrono::steady_clock::now();
        noteGap(end);
        const auto tcpAfter = tcpBytesReceived(port);
        const auto hostAfter = newestHostStatistics(mainWindow.appDataPath(), logOffset);
        result.ran = true;
        result.seconds = std::chrono::duration<double>(end - begin).count();
        result.framesPerSecond = double(latencies.size()) / result.seconds;
        result.sceneChangesPerSecond = double(phase.motion->changes() - changesBefore) / result.seconds;
        result.decodeP50 = percentile(decodeTimes, 0.50);
        result.hostCpu = (cpuSecondsOf(hostPid) - hostCpuBefore) / result.seconds * 100.0;
        result.viewerCpu = (cpuSecondsOfSelf() - viewerCpuBefore) / result.seconds * 100.0;
        result.latencyP50 = percentile(latencies, 0.50);
        result.latencyP95 = percentile(latencies, 0.95);
        result.megabitsPerSecond =
            double(receivedSince(tcpBefore, tcpAfter) + datagramBytes) * 8.0 / result.seconds / 1e6;
        result.longestFreeze = longestGap;
        if (hostBefore && hostAfter && hostAfter->time > hostBefore->time) {
            const double span = double(hostBefore->time.msecsTo(hostAfter->time)) / 1000.0;
            result.hostFramesPerSecond = double(hostAfter->frames - hostBefore->frames) / span;
            result.hostCapturesPerSecond = double(hostAfter->captures - hostBefore->captures) / span;
            result.hostHeldPerSecond = double(hostAfter->skipInFlight - hostBefore->skipInFlight) / span;
        }
        if (hostAfter)
            result.hostTargetMegabits = double(hostAfter->bitrate) / 1e6;
        result.directAtEnd = state() && state()->directRoute();
        result.status = state() ? state()->status() : QString();
        if (proxy) {
            const auto udpAfter = proxy->counters(UdpLossProxy::Direction::toClient);
            result.datagramsLost = udpAfter.dropped - udpBefore.dropped;
            result.datagramsImpaired = udpAfter.impaired - udpBefore.impaired;
        }
    }

    window.finish();
    if (mainWindow.host())
        spinUntil([&] { return mainWindow.host()->state() == QProcess::NotRunning; }, 10s);
    return result;
}

void printRow(const PhaseResult &r)
{
    if (!r.ran) {
        std::printf("%-8s %-17s %-9s  %s\n", r.phase.scene, pathName(r.phase.path),
                    r.phase.smooth ? "smooth" : "plain", qPrintable(r.failure));
        return;
    }
    char host[64] = "      -      -      -      -";
    if (r.hostFramesPerSecond >= 0)
        std::snprintf(host, sizeof host, "%6.1f %6.1f %6.1f %6.1f", r.hostFramesPerSecond, r.hostCapturesPerSecond,
                      r.hostHeldPerSecond, r.hostTargetMegabits);
    char lost[32] = "";
    if (r.datagramsImpaired > 0)
        std::snprintf(lost, sizeof lost, " %llu/%llu lost", static_cast<unsigned long long>(r.datagramsLost),
                      static_cast<unsigned long long>(r.datagramsImpaired));
    std::printf("%-8s %-17s %-9s %6.1f %6.1f %8.1f %8.1f %8.2f %8.0f  %s %5.1f %5.0f %5.0f  %-6s  %s%s\n",
                r.phase.scene, pathName(r.phase.path), r.phase.smooth ? "smooth" : "plain", r.sceneChangesPerSecond,
                r.framesPerSecond, r.latencyP50, r.latencyP95, r.megabitsPerSecond, r.longestFreeze, host,
                r.decodeP50, r.hostCpu, r.viewerCpu, r.directAtEnd ? "direct" : "relay", qPrintable(r.status),
                lost);
}

void printHeading()
{
    std::printf("%-8s %-17s %-9s %6s %6s %8s %8s %8s %8s  %6s %6s %6s %6s %5s %5s %5s  %-6s  %s\n", "scene",
                "path", "viewer", "scene", "fps", "p50 ms", "p95 ms", "Mbit/s", "freeze", "h.fps", "h.cap", "h.held",
                "h.Mbit", "dec",
                "h.cpu", "v.cpu", "end on", "status text");
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
    const std::string scenes = argc > 2 ? argv[2] : "both";

    // The session window draws on an X display of its own, as on a real desktop.
    XvfbDisplay viewerDisplay(kWidth, kHeight);
    qputenv("DISPLAY", QByteArray::fromStdString(viewerDisplay.name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    QTemporaryDir appData;
    qputenv("APPDATA", appData.path().toUtf8());

    XvfbDisplay hostDisplay(kWidth, kHeight);
    RendezvousServerProcess server;
    HostMainWindowDouble mainWindow(server, hostDisplay.name(), {kPassword});
    const CapabilitySet supported = viewerSupportedCapabilities();
    std::printf("smooth video end to end: host on Xvfb %dx%d, session window on Xvfb %dx%d, %d s measured per "
                "phase; the viewer's default set %s smooth video; load average %s\n",
                kWidth, kHeight, kWidth, kHeight, seconds,
                supported.contains(SessionCapability::smoothVideo) ? "includes" : "does NOT include",
                qPrintable(loadAverage()));
    printHeading();
    std::fflush(stdout);

    std::vector<PhaseResult> results;
    auto runScene = [&](const char *scene) {
        // A column across the terminal's lines (file names scroll through it); anywhere in the picture.
        const ScreenChangeCounter motion(hostDisplay.name(), 256, 0, 32, 780);
        for (const PhaseSetup phase :
             {PhaseSetup{scene, Path::relay, false, &motion}, PhaseSetup{scene, Path::relay, true, &motion},
              PhaseSetup{scene, Path::direct, false, &motion}, PhaseSetup{scene, Path::direct, true, &motion},
              PhaseSetup{scene, Path::loss, true, &motion}, PhaseSetup{scene, Path::rateLimit, true, &motion}}) {
            results.push_back(runPhase(phase, std::chrono::seconds(seconds), server, mainWindow));
            printRow(results.back());
            std::fflush(stdout);
        }
    };
    if (scenes == "terminal" || scenes == "both") {
        ScrollingTerminal terminal(hostDisplay.name());
        spinFor(1s); // the first screenful
        runScene("terminal");
        if (!terminal.running())
            std::printf("(the terminal ended during the phases)\n");
    }
    if (scenes == "picture" || scenes == "both") {
        MovingPicture picture(hostDisplay.name(), 0, 0, kWidth, kHeight);
        const auto framesBefore = picture.frames();
        const auto begin = std::chrono::steady_clock::now();
        runScene("picture");
        std::printf("(the moving picture drew %.1f frames/s on the host display)\n",
                    double(picture.frames() - framesBefore) /
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }

    std::printf("\nscene: changes per second of the host screen (sampled every 4 ms); fps: frames presented per second; p50/p95: capture->presented latency; Mbit/s: video received;\n"
                "freeze: longest gap between two presented frames (ms); h.fps/h.cap: frames sent and captures per\n"
                "second from the host's statistics line, h.held its steps held back by frames under way on the\n"
                "relay per second, h.Mbit its encoder's target bit rate at the end;\n"
                "dec: decode+scale p50 (ms); h.cpu/v.cpu: CPU of the host process and of this process (%% of a\n"
                "core); load average at the end %s\n",
                qPrintable(loadAverage()));
    printHeading();
    for (const PhaseResult &result : results)
        printRow(result);
    return 0;
}
