// Playback through PulseAudio on the default output.
#include "sound/sound_playback.h"

#include "base/errors.h"
#include "network/sound_packets.h"
#include "sound/pulse_connection.h"

#include <algorithm>

namespace ostrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 2000ms;
// The server holds at most 40 ms of decoded sound, asks for more in steps of 10 ms and starts
// (again, after running dry) once 40 ms are there: two packets of jitter absorbed, and with the
// receiver's own 20–40 ms bound the viewer's whole wait stays near 60 ms.
constexpr pa_usec_t kTargetMicros = 40'000;
constexpr pa_usec_t kRequestMicros = 10'000;

const pa_sample_spec kSpec{PA_SAMPLE_S16LE, kSoundSampleRate, kSoundChannels};

// The receiver is touched only with the loop's lock held: by push and clear on the event thread,
// and by the server's requests on the loop's thread.
class PulseSoundPlayback final : public SoundPlayback {
public:
    explicit PulseSoundPlayback(const QString &server) : m_connection("OstrelDesk", server, kConnectLimit) {
        PulseConnection::Lock lock(m_connection);
        m_stream = pa_stream_new(m_connection.context(), "Sonido del equipo remoto", &kSpec, nullptr);
        if (!m_stream) throw OstrelError(QStringLiteral("Sound: %1").arg(m_connection.lastError()));
        pa_stream_set_state_callback(
            m_stream, [](pa_stream *, void *self) { static_cast<PulseSoundPlayback *>(self)->m_connection.signalWaiters(); },
            this);
        pa_stream_set_write_callback(
            m_stream, [](pa_stream *, size_t bytes, void *self) { static_cast<PulseSoundPlayback *>(self)->write(bytes); },
            this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(kTargetMicros, &kSpec));
        attr.prebuf = attr.tlength;
        attr.minreq = uint32_t(pa_usec_to_bytes(kRequestMicros, &kSpec));
        attr.fragsize = uint32_t(-1);
        const bool connected =
            pa_stream_connect_playback(m_stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) >= 0 &&
            m_connection.waitLocked([&] { return pa_stream_get_state(m_stream) == PA_STREAM_READY; },
                                    [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)); }, kConnectLimit);
        if (!connected) {
            const QString reason = m_connection.lastError();
            dropStream();
            throw OstrelError(QStringLiteral("Sound: the output refused the stream (%1)").arg(reason));
        }
    }

    ~PulseSoundPlayback() override {
        {
            PulseConnection::Lock lock(m_connection);
            dropStream();
        }
        m_connection.stop();
    }

    void push(quint64 captureTimeMicros, QByteArrayView opus) override {
        PulseConnection::Lock lock(m_connection);
        m_receiver.push(captureTimeMicros, opus);
        if (m_stream) write(pa_stream_writable_size(m_stream));
    }

    void clear() override {
        PulseConnection::Lock lock(m_connection);
        m_receiver.clear();
    }

    SoundReceiverCounters counters() const override {
        PulseConnection::Lock lock(m_connection);
        return m_receiver.counters();
    }

private:
    // Hands the server what waits, up to `bytes`. Nothing is written while nothing waits: the
    // stream runs dry and stops by itself, costing nothing until sound comes again.
    void write(size_t bytes) {
        if (!m_stream || bytes == size_t(-1)) return;
        const std::size_t values = std::min(bytes / sizeof(qint16), m_receiver.queuedValues());
        if (values == 0) return;
        void *buffer = nullptr;
        size_t size = values * sizeof(qint16);
        if (pa_stream_begin_write(m_stream, &buffer, &size) < 0 || !buffer) return;
        const std::size_t taken = m_receiver.take({static_cast<qint16 *>(buffer), size / sizeof(qint16)});
        if (taken == 0) {
            pa_stream_cancel_write(m_stream);
            return;
        }
        pa_stream_write(m_stream, buffer, taken * sizeof(qint16), nullptr, 0, PA_SEEK_RELATIVE);
    }

    void dropStream() {
        if (!m_stream) return;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    PulseConnection m_connection;
    pa_stream *m_stream = nullptr;
    SoundReceiver m_receiver;
};

} // namespace

std::unique_ptr<SoundPlayback> createSoundPlayback(const QString &server) {
    return std::make_unique<PulseSoundPlayback>(server);
}

} // namespace ostrel
