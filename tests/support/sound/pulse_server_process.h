#pragma once
// A private PulseAudio server for one test: a child process with its own runtime and home
// folders, speaking only on a Unix socket in them, with one null sink as its default output
// (what is played into it can be recorded from its monitor). Stopped and removed with the object.
// Event thread only.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace ostrel::test {

class PulseServerProcess {
public:
    static inline const QString kSink = QStringLiteral("ostrel_out");

    // Returns once the server answers; throws std::runtime_error when it does not within 30 s.
    PulseServerProcess();
    ~PulseServerProcess();
    PulseServerProcess(const PulseServerProcess &) = delete;
    PulseServerProcess &operator=(const PulseServerProcess &) = delete;

    // "unix:/…/native", for PULSE_SERVER or pa_context_connect.
    QString server() const;

    // Plays a sine of `hertz` at half of full scale into the sink for `seconds`, from a child
    // (pacat) that keeps a deep buffer of its own, so a busy machine does not starve the sink.
    // The returned process ends by itself; destroying it stops the sound.
    std::unique_ptr<QProcess> playTone(double hertz, double seconds);
    // Records `bytes` of what the sink plays (48 kHz, two channels, 16-bit little-endian) and
    // returns them, or what came within `limit`. Starts recording at the call.
    QByteArray record(qsizetype bytes, std::chrono::milliseconds limit);
    // Starts a recording that the caller reads (parec on the sink's monitor, raw, as above).
    std::unique_ptr<QProcess> startRecording();
    // Whether the sink plays something now (a stream is running into it).
    bool sinkRunning();

private:
    QProcessEnvironment clientEnvironment() const;

    QTemporaryDir m_folder;
    QProcess m_process;
};

// A sine of `hertz` as 48 kHz stereo 16-bit samples, `seconds` long, at `amplitude` (0..1).
QByteArray sineSamples(double hertz, double seconds, double amplitude = 0.5);

} // namespace ostrel::test
