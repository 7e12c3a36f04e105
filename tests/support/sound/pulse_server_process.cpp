/*
 * Runs a private PulseAudio daemon whose files and socket live in a temporary folder, and uses
 * PulseAudio's command-line tools as its clients. The constructor starts the daemon and waits
 * until pactl gets an answer. Each tool runs with clientEnvironment(), which leads it to that
 * socket instead of the user's sound server. Tones are played into the null sink and recorded from
 * its monitor, with one raw sample format throughout.
 */
#include "support/sound/pulse_server_process.h"

#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace ostrel::test {

namespace {

using namespace std::chrono_literals;

// Shared by pacat and parec, and it must match what sineSamples writes: 16-bit little-endian, two
// channels, 48000 frames a second.
const QStringList kRawFormat = {QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                QStringLiteral("--rate=48000"), QStringLiteral("--channels=2")};

} // namespace

// One frame is 4 bytes, two for each channel, so 0.5 s gives 24000 frames or 96000 bytes. The
// buffer can start uninitialised because the loop writes every byte.
QByteArray sineSamples(double hertz, double seconds, double amplitude) {
    const qsizetype frames = qsizetype(seconds * 48000);
    QByteArray out(frames * 4, Qt::Uninitialized);
    for (qsizetype i = 0; i < frames; ++i) {
        // Amplitude 1.0 reaches the full 16-bit range, and larger values would not fit. At 1000 Hz
        // a period is 48 frames, so frame 12 is the peak, 32767.
        const qint16 value = qint16(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hertz * double(i) / 48000.0)));
        qToLittleEndian<qint16>(value, out.data() + i * 4);
        qToLittleEndian<qint16>(value, out.data() + i * 4 + 2);
    }
    return out;
}

PulseServerProcess::PulseServerProcess() {
    if (!m_folder.isValid()) throw std::runtime_error("no temporary folder for PulseAudio");
    // Both folders must exist before the daemon starts, as its environment points to them.
    QDir(m_folder.path()).mkpath(QStringLiteral("run"));
    QDir(m_folder.path()).mkpath(QStringLiteral("home"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Keeps the daemon's runtime files and settings apart from those of the user running the
    // tests.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("HOME"), m_folder.filePath(QStringLiteral("home")));
    // Inherited values would refer to the sound server and message bus of the surrounding session.
    environment.remove(QStringLiteral("PULSE_SERVER"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_process.setProcessEnvironment(environment);
    // The daemon's errors show up in the test's own output, while its standard output is dropped.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    // -n: none of the system's modules (no real devices, no session bus, no suspending on idle);
    // only the socket and one null sink.
    m_process.start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--use-pid-file=no"),
                     QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--log-level=error"),
                     QStringLiteral("-L"),
                     QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=%1")
                         .arg(m_folder.filePath(QStringLiteral("native"))),
                     QStringLiteral("-L"),
                     QStringLiteral("module-null-sink sink_name=%1 rate=48000 channels=2").arg(kSink)});
    if (!m_process.waitForStarted(10000)) throw std::runtime_error("pulseaudio did not start");
    // waitForStarted only says that the process was launched; the socket may come later. So pactl
    // is run until it exits with 0, which shows that the daemon accepts clients.
    const bool answers = spinUntil(
        [&] {
            // A daemon that has ended cannot answer, so no client is started for it.
            if (m_process.state() != QProcess::Running) return false;
            QProcess info;
            info.setProcessEnvironment(clientEnvironment());
            info.start(QStringLiteral("pactl"), {QStringLiteral("--server=") + server(), QStringLiteral("info")});
            return info.waitForFinished(5000) && info.exitCode() == 0;
        },
        30s);
    if (!answers) throw std::runtime_error("pulseaudio did not answer within 30 s");
}

PulseServerProcess::~PulseServerProcess() {
    if (m_process.state() == QProcess::NotRunning) return;
    // SIGTERM lets the daemon shut down in order; SIGKILL follows only if it is still there after
    // 5 s.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// Must name the same path as the socket= argument in the constructor.
QString PulseServerProcess::server() const { return QStringLiteral("unix:") + m_folder.filePath(QStringLiteral("native")); }

// PULSE_SERVER lets tools started without --server, such as pacat and parec, find this daemon.
QProcessEnvironment PulseServerProcess::clientEnvironment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), server());
    environment.insert(QStringLiteral("HOME"), m_folder.filePath(QStringLiteral("home")));
    return environment;
}

// Returns while the tone is still playing. The caller owns the player and must keep it that long,
// since destroying a running QProcess kills it.
std::unique_ptr<QProcess> PulseServerProcess::playTone(double hertz, double seconds) {
    // Named by frequency, so 440 gives tone-440.raw and another call with 440 writes the same file
    // again.
    const QString file = m_folder.filePath(QStringLiteral("tone-%1.raw").arg(hertz));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(sineSamples(hertz, seconds)) < 0)
        throw std::runtime_error("cannot write the tone");
    // Flushes the buffered samples, so that pacat finds the whole tone in the file.
    out.close();
    auto player = std::make_unique<QProcess>();
    player->setProcessEnvironment(clientEnvironment());
    player->setStandardOutputFile(QProcess::nullDevice());
    player->start(QStringLiteral("pacat"), QStringList{QStringLiteral("--playback"), QStringLiteral("--device=") + kSink,
                                                       QStringLiteral("--latency-msec=500")} +
                                               kRawFormat + QStringList{file});
    if (!player->waitForStarted(10000)) throw std::runtime_error("pacat did not start");
    return player;
}

std::unique_ptr<QProcess> PulseServerProcess::startRecording() {
    auto recorder = std::make_unique<QProcess>();
    recorder->setProcessEnvironment(clientEnvironment());
    // The monitor of a sink delivers what is played into it. Standard output is left unredirected
    // because the samples arrive there for the caller to read.
    recorder->start(QStringLiteral("parec"), QStringList{QStringLiteral("--device=") + kSink + QStringLiteral(".monitor"),
                                                         QStringLiteral("--latency-msec=20")} +
                                                 kRawFormat);
    if (!recorder->waitForStarted(10000)) throw std::runtime_error("parec did not start");
    return recorder;
}

// One second is 192000 bytes. If the limit passes first, the result is shorter, so callers need to
// check its size.
QByteArray PulseServerProcess::record(qsizetype bytes, std::chrono::milliseconds limit) {
    const std::unique_ptr<QProcess> recorder = startRecording();
    QByteArray samples;
    spinUntil(
        [&] {
            samples += recorder->readAllStandardOutput();
            return samples.size() >= bytes;
        },
        limit);
    // parec records until it is stopped, so it is ended here once enough has come in.
    recorder->kill();
    recorder->waitForFinished(5000);
    // The last read may bring more than was asked for.
    return samples.left(bytes);
}

bool PulseServerProcess::sinkRunning() {
    QProcess list;
    list.setProcessEnvironment(clientEnvironment());
    list.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    if (!list.waitForFinished(5000)) return false;
    // pactl's short form separates columns by tabs, with the name in column 1 and the state in
    // column 4. value() gives an empty array for a missing column, so the empty piece after the
    // last line feed does no harm.
    for (const QByteArray &line : list.readAllStandardOutput().split('\n'))
        if (line.split('\t').value(1) == kSink.toUtf8()) return line.split('\t').value(4).trimmed() == "RUNNING";
    return false;
}

} // namespace ostrel::test
