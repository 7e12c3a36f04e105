// File transfer through a whole session, against the relay and the secure channel alone, all in
// one run on one server:
//   (a) raw relay: the bytes of 16 KiB frames over a relay lane pair of the server, no encryption
//       (the transport's own ceiling);
//   (b) secure channel: 16 KiB file-chunk packets over another lane pair, fed with sendBulk as a
//       file sender feeds it (the channel's ceiling at the transfer's packet size);
//   (c) a file from the viewer to the host and (d) the same file brought back from the host, with
//       the real file services: the session window in this process (its file actions), the real
//       server, and a real `ostreldesk --host-session` child on an Xvfb display of its own whose
//       picture keeps changing, so that video frames share the relay lane with the chunks.
// Each arrived file is checked by size and SHA-256. During (c) and (d) the viewer's keep-alive
// runs every 20 ms on the control lane and its answers through the host are timed (the round
// trip of an interactive packet while chunks flow), and the presented video frames are counted.
// (a) and (b) run sender and receiver in this one thread; (c) and (d) have the host in a process
// of its own.
//
//   file_transfer_session_bench [megabytes (MiB), default 1024]
//
// The files live in a temporary folder that is removed at the end.
#include "in_process_session_window.h"
#include "viewer_e2e_support.h"

#include "network/byte_channel.h"
#include "network/host_channel.h"
#include "network/remote_broker.h"
#include "network/secure_channel.h"
#include "network/session_key_cache.h"
#include "network/session_packets.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_window_app.h"
#include "viewer/viewer_file_transfers.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/display/x_test_client.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <unistd.h>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kPassword = QStringLiteral("B3nchPw9");
// The baselines' own host: the session's host id belongs to the main window double.
const QString kBaselineHostId = QStringLiteral("731904570");
constexpr qsizetype kPacket = 16384;

double megabytesPerSecond(qint64 bytes, qint64 nanoseconds) { return double(bytes) / 1e6 / (double(nanoseconds) / 1e9); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// Random bytes (nothing equal by chance); returns the SHA-256 of what was written.
QByteArray writeRandomFile(const QString &path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the source file");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        const qint64 n = std::min<qint64>(left, block.size());
        if (file.write(block.constData(), n) != n) throw std::runtime_error("cannot write the source file");
        hash.addData(QByteArrayView(block.constData(), n));
        left -= n;
    }
    return hash.result();
}

QByteArray sha256Of(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// Processor time of a process (all its threads), in seconds.
double cpuSecondsOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Fields after the command: state is index 0, utime 11, stime 12 (clock ticks).
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// A session on the same server with a host of the benchmark's own, for the baselines' lanes.
class BaselineLanes {
public:
    explicit BaselineLanes(quint16 port) : m_port(port), m_presence(QStringLiteral("127.0.0.1"), port) {
        runTask(m_presence.connect([](const QString &) {},
                                   [this](const IncomingSession &session) { m_incoming.push_back(session); },
                                   kBaselineHostId),
                10s);
    }

    struct Pair {
        std::shared_ptr<ByteChannel> viewer;
        std::shared_ptr<ByteChannel> host;
        QString sessionId;
    };

    Pair open() {
        RemoteBroker broker(QStringLiteral("127.0.0.1"), m_port);
        const std::size_t seen = m_incoming.size();
        const QString sessionId = runTask(broker.requestSession(kViewerE2eViewerId, kBaselineHostId));
        if (!spinUntil([&] { return m_incoming.size() > seen; }, 10s))
            throw std::runtime_error("the baseline host was not told of its session");
        const IncomingSession incoming = m_incoming.back();
        runTask(broker.respond(true, kBaselineHostId, incoming.sessionSecret, sessionId));
        const SessionApprovalResult approval = runTask(broker.waitForApproval(kViewerE2eViewerId, sessionId));
        if (approval.approval != SessionApproval::accepted) throw std::runtime_error("the baseline session was refused");
        Pair pair;
        pair.sessionId = sessionId;
        auto openBoth = [&]() -> QCoro::Task<void> {
            RemoteBroker b(QStringLiteral("127.0.0.1"), m_port);
            auto hostSide = b.openRelay(kBaselineHostId, kRelayRoleHost, incoming.sessionSecret, sessionId, RelayLane::media);
            auto viewerSide =
                b.openRelay(kViewerE2eViewerId, kRelayRoleController, approval.relayToken, sessionId, RelayLane::media);
            pair.host = co_await std::move(hostSide);
            pair.viewer = co_await std::move(viewerSide);
        };
        runTask(openBoth(), 15s);
        return pair;
    }

private:
    quint16 m_port;
    HostChannel m_presence;
    std::vector<IncomingSession> m_incoming;
};

// (a): 4-byte length and 16 KiB body per frame, written whole, waiting only when the lane backs up.
QCoro::Task<double> rawRelay(std::shared_ptr<ByteChannel> sender, std::shared_ptr<ByteChannel> receiver, qint64 count) {
    QElapsedTimer clock;
    clock.start();
    auto receiveAll = [&]() -> QCoro::Task<void> {
        std::array<char, 4> header;
        QByteArray body(kPacket, Qt::Uninitialized);
        for (qint64 i = 0; i < count; ++i) {
            co_await receiver->readInto(header, QDeadlineTimer(30s));
            co_await receiver->readInto(std::span<char>(body.data(), size_t(body.size())), QDeadlineTimer(30s));
        }
    };
    auto receiving = receiveAll();
    QByteArray framed(4 + kPacket, 'r');
    for (qint64 i = 0; i < count; ++i) {
        sender->add(framed);
        if (sender->hasPendingWrites()) co_await sender->flush(QDeadlineTimer(30s));
    }
    co_await std::move(receiving);
    co_return megabytesPerSecond(count * kPacket, clock.nsecsElapsed());
}

// (b): 16 KiB file-chunk packets through sendBulk, received and counted on the other end.
QCoro::Task<double> secureChannel(std::shared_ptr<SecureChannel> sender, std::shared_ptr<SecureChannel> receiver,
                                  qint64 count) {
    QElapsedTimer clock;
    clock.start();
    qint64 received = 0;
    auto receiveAll = [&]() -> QCoro::Task<void> {
        while (received < count * (4 + kPacket)) {
            const RemotePacket packet = co_await receiver->receive(QDeadlineTimer(30s));
            received += packet.payload.size();
        }
    };
    auto receiving = receiveAll();
    QByteArray chunk(4 + kPacket, 'c');
    std::optional<SendCompletion> last;
    for (qint64 i = 0; i < count; ++i) last = co_await sender->sendBulk(PacketType::fileChunk, chunk, QDeadlineTimer(30s));
    if (last) co_await last->wait(QDeadlineTimer(30s));
    co_await std::move(receiving);
    co_return megabytesPerSecond(count * kPacket, clock.nsecsElapsed());
}

struct Phase {
    double megabytesPerSecond = 0;
    double viewerCpu = 0, hostCpu = 0, serverCpu = 0; // percent of one core
    int videoFrames = 0;
    std::vector<double> roundTripsMs;
    bool intact = false;
};

struct Counters {
    bool measuring = false;
    int videoFrames = 0;
    std::vector<double> roundTripsMs;
};

// The big files' paths for an interrupt: unlink is safe in a signal handler, a QDir is not.
std::array<std::array<char, 4096>, 2> bigFiles{};

void rememberBigFile(int slot, const QString &path) {
    const QByteArray local = QFile::encodeName(path);
    std::memcpy(bigFiles[size_t(slot)].data(), local.constData(),
                size_t(std::min<qsizetype>(local.size(), qsizetype(bigFiles[0].size()) - 1)));
}

extern "C" void removeBigFilesAndEnd(int signal) {
    for (const auto &path : bigFiles)
        if (path[0]) ::unlink(path.data());
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

int run(qint64 mebibytes, QTemporaryDir &scratch) {
    const qint64 size = mebibytes << 20;
    const qint64 packets = (size + kPacket - 1) / kPacket;
    const QString viewerFolder = scratch.filePath(QStringLiteral("viewer"));
    const QString hostFolder = scratch.filePath(QStringLiteral("host"));
    QDir().mkpath(viewerFolder);
    QDir().mkpath(hostFolder);

    XvfbDisplay display(1280, 800);
    // Repainted every 16 ms: video frames flow the whole time.
    ChangingArea moving(display.name(), 200, 150, 480, 320, 16ms);
    RendezvousServerProcess server;

    // (a) and (b).
    BaselineLanes baseline(server.port());
    const BaselineLanes::Pair raw = baseline.open();
    const double rawMBs = runTask(rawRelay(raw.viewer, raw.host, packets), 600s);
    const BaselineLanes::Pair secureLanes = baseline.open();
    SessionKeyCache viewerKeys, hostKeys;
    auto viewerChannel = runTask(SecureChannel::create(secureLanes.viewer, kPassword, secureLanes.sessionId, viewerKeys));
    viewerChannel->send(PacketType::hello, kHelloPayload.toByteArray());
    auto hostChannel = runTask(SecureChannel::acceptFirstPacket(secureLanes.host, {kPassword}, secureLanes.sessionId,
                                                                QDeadlineTimer(10s), hostKeys))
                           .channel;
    const double secureMBs = runTask(secureChannel(viewerChannel, hostChannel, packets), 600s);
    runTask(viewerChannel->close());
    runTask(hostChannel->close());
    raw.viewer->close();
    raw.host->close();

    // The session: the relay carries everything (no direct media path), keep-alives every 20 ms.
    HostMainWindowDouble mainWindow(server, display.name(), {kPassword});
    Counters counters;
    SessionConnectorOptions options;
    options.directMedia.incoming = [](const QHostAddress &, quint16, QByteArrayView) { return false; };
    options.directMedia.outgoing = [](QByteArrayView) { return false; };
    options.session.timings.keepAlive = 20ms;
    options.session.fileTimings.sentDialogLinger = 0ms;
    options.session.fileTimings.downloadLimit = 1200s;
    options.session.onPresented = [&](qint64, qint64) {
        if (counters.measuring) ++counters.videoFrames;
    };
    options.session.onKeepAliveAnswered = [&](qint64 micros) {
        if (counters.measuring) counters.roundTripsMs.push_back(double(micros) / 1000.0);
    };
    InProcessSessionWindow window(server.port(), kPassword, options);
    auto state = [&] { return window.state(); };
    if (!spinUntil([&] { return state() && state()->remoteSupportsFiles() && !state()->picture().isNull(); }, 60s)) {
        std::fprintf(stderr, "no session with files and video came about\n");
        return 1;
    }
    // The idle round trip, as the floor of the figures under load.
    counters.measuring = true;
    spinFor(2s);
    const std::vector<double> idle = std::exchange(counters.roundTripsMs, {});
    const int idleFrames = std::exchange(counters.videoFrames, 0);
    counters.measuring = false;

    const QString source = QDir(viewerFolder).filePath(QStringLiteral("source.bin"));
    const QString atHost = QDir(hostFolder).filePath(QStringLiteral("source.bin"));
    rememberBigFile(0, source);
    rememberBigFile(1, atHost);
    std::signal(SIGINT, removeBigFilesAndEnd);
    std::signal(SIGTERM, removeBigFilesAndEnd);
    const QByteArray sourceHash = writeRandomFile(source, size);
    auto measure = [&](auto run, const QString &arrived) {
        Phase phase;
        // Answers held up while this thread wrote or hashed a file are not the transfer's.
        spinFor(500ms);
        counters = {};
        counters.measuring = true;
        const qint64 hostPid = mainWindow.host()->processId();
        const double viewerBefore = cpuSecondsOf(QCoreApplication::applicationPid());
        const double hostBefore = cpuSecondsOf(hostPid);
        const double serverBefore = cpuSecondsOf(server.pid());
        QElapsedTimer clock;
        clock.start();
        run();
        const qint64 elapsed = clock.nsecsElapsed();
        counters.measuring = false;
        const double seconds = double(elapsed) / 1e9;
        phase.viewerCpu = (cpuSecondsOf(QCoreApplication::applicationPid()) - viewerBefore) / seconds * 100;
        phase.hostCpu = (cpuSecondsOf(hostPid) - hostBefore) / seconds * 100;
        phase.serverCpu = (cpuSecondsOf(server.pid()) - serverBefore) / seconds * 100;
        phase.megabytesPerSecond = megabytesPerSecond(size, elapsed);
        phase.videoFrames = counters.videoFrames;
        phase.roundTripsMs = counters.roundTripsMs;
        phase.intact = QFileInfo(arrived).size() == size && sha256Of(arrived) == sourceHash;
        return phase;
    };

    // (c) viewer -> host: the file manager's send into a folder of the host.
    const Phase upload = measure(
        [&] { runTask(state()->files()->chooseFile(hostFolder, source), 1200s); }, atHost);
    QFile::remove(source);

    // (d) host -> viewer: the file manager's "bring" of that file into the viewer's folder (the
    // source is gone from there, so it arrives under its own name, where the source was).
    const Phase download = measure(
        [&] { runTask(state()->files()->downloadRemoteFile(atHost, viewerFolder, [](double) {}), 1200s); }, source);
    QFile::remove(atHost);
    QFile::remove(source);

    runTask(state()->finishSession(), 15s);
    window.close();

    std::printf("file %lld MiB, 16 KiB chunks, host on Xvfb 1280x800 with a 480x320 area repainted every 16 ms\n",
                static_cast<long long>(mebibytes));
    std::printf("before the transfers, 2 s: %d video frames, keep-alive round trip through the host p50 %.2f ms, "
                "p95 %.2f ms (%zu)\n",
                idleFrames, percentile(idle, 0.5), percentile(idle, 0.95), idle.size());
    std::printf("%-28s %9s %8s %8s %13s %13s %8s %20s\n", "", "MB/s", "/(a)", "/(b)", "RTT p50 ms", "RTT p95 ms",
                "frames", "CPU % viewer/host/server");
    std::printf("%-28s %9.0f %8.2f %8.2f\n", "(a) raw relay, 16 KiB", rawMBs, 1.0, rawMBs / secureMBs);
    std::printf("%-28s %9.0f %8.2f %8.2f\n", "(b) secure channel, 16 KiB", secureMBs, secureMBs / rawMBs, 1.0);
    for (const auto &[label, phase] : {std::pair{"(c) file viewer -> host", &upload},
                                       std::pair{"(d) file host -> viewer", &download}}) {
        std::printf("%-28s %9.0f %8.2f %8.2f %13.2f %13.2f %8d %8.0f/%4.0f/%4.0f%s\n", label,
                    phase->megabytesPerSecond, phase->megabytesPerSecond / rawMBs,
                    phase->megabytesPerSecond / secureMBs, percentile(phase->roundTripsMs, 0.5),
                    percentile(phase->roundTripsMs, 0.95), phase->videoFrames, phase->viewerCpu, phase->hostCpu,
                    phase->serverCpu, phase->intact ? "" : "  ARRIVED FILE DIFFERS");
    }
    return upload.intact && download.intact && upload.videoFrames > 0 && download.videoFrames > 0 ? 0 : 2;
}

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const qint64 mebibytes = argc > 1 ? std::max<qint64>(1, QByteArray(argv[1]).toLongLong()) : 1024;
    QTemporaryDir appData;
    QTemporaryDir scratch; // the big files: removed on every way out
    if (!scratch.isValid() || !appData.isValid()) return 1;
    qputenv("APPDATA", appData.path().toUtf8());
    int code = 1;
    try {
        code = run(mebibytes, scratch);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
    }
    scratch.remove();
    return code;
}
