// The desktop's sound through PulseAudio: the default output's monitor, opened only while that
// output plays something and sending is on.
#include "sound/sound_capture.h"

#include "base/errors.h"
#include "network/sound_packets.h"
#include "sound/opus_sound_codec.h"
#include "sound/pulse_connection.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 2000ms;
// The monitor delivers a frame's worth at a time: one wake-up of the capture per packet. Pieces of
// 10 ms would send each packet up to 10 ms sooner at twice the wake-ups, and the wake-ups, not
// the encoding, are most of the capture's processor time.
constexpr pa_usec_t kFragmentMicros = 20'000;
// A run's computed capture time that strays this far from the clock starts a new run (the
// capture fell behind, or the stream dropped data).
constexpr qint64 kRunDriftLimitMicros = 100'000;

quint64 nowMicros() { return quint64(QDateTime::currentMSecsSinceEpoch()) * 1000; }

const pa_sample_spec kSpec{PA_SAMPLE_S16LE, kSoundSampleRate, kSoundChannels};

// Everything here but the constructor and the public setters runs on the loop's thread, inside
// its callbacks, with the loop's lock held; the setters take the lock.
class PulseSoundCapture final : public SoundCapture {
public:
    PulseSoundCapture(PacketHandler handler, const QString &server)
        : m_handler(std::move(handler)), m_receiver(new QObject), m_connection("OstrelDesk", server, kConnectLimit),
          m_frame(std::size_t(kSoundFrameSamples) * kSoundChannels) {
        PulseConnection::Lock lock(m_connection);
        pa_context_set_subscribe_callback(
            m_connection.context(),
            [](pa_context *, pa_subscription_event_type_t, uint32_t, void *self) {
                static_cast<PulseSoundCapture *>(self)->refresh();
            },
            this);
        // Sinks start and stop playing, the default output changes: each looks again.
        pa_operation_unref(pa_context_subscribe(
            m_connection.context(), pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr));
        refresh();
    }

    ~PulseSoundCapture() override {
        {
            PulseConnection::Lock lock(m_connection);
            closeStream();
            pa_context_set_subscribe_callback(m_connection.context(), nullptr, nullptr);
        }
        // No callback runs after this; packets posted but not yet delivered die with m_receiver.
        m_connection.stop();
    }

    void setSending(bool on) override {
        PulseConnection::Lock lock(m_connection);
        m_sending = on;
        update();
    }
    bool isSending() const override { return m_sendingSeen.load(); }

    void setLossProtection(bool on) override {
        PulseConnection::Lock lock(m_connection);
        m_encoder.setLossProtection(on);
    }

    bool isCapturing() const override { return m_capturing.load(); }
    quint64 packetsEncoded() const override { return m_packets.load(); }

private:
    // Asks for the default output and its state; the answers call update().
    void refresh() {
        pa_operation *operation = pa_context_get_server_info(
            m_connection.context(),
            [](pa_context *context, const pa_server_info *info, void *self) {
                if (!info || !info->default_sink_name) return;
                pa_operation *sink = pa_context_get_sink_info_by_name(
                    context, info->default_sink_name,
                    [](pa_context *, const pa_sink_info *sink, int eol, void *self) {
                        if (eol || !sink) return;
                        auto *capture = static_cast<PulseSoundCapture *>(self);
                        capture->m_playing = sink->state == PA_SINK_RUNNING;
                        capture->m_monitor = sink->monitor_source_name ? sink->monitor_source_name : "";
                        capture->update();
                    },
                    self);
                if (sink) pa_operation_unref(sink);
            },
            this);
        if (operation) pa_operation_unref(operation);
    }

    void update() {
        m_sendingSeen = m_sending;
        const bool want = m_sending && m_playing && !m_monitor.empty();
        if (want && m_stream && m_streamMonitor != m_monitor) closeStream(); // the default output moved
        if (want && !m_stream)
            openStream();
        else if (!want && m_stream)
            closeStream();
    }

    void openStream() {
        m_stream = pa_stream_new(m_connection.context(), "Sonido del escritorio", &kSpec, nullptr);
        if (!m_stream) return;
        pa_stream_set_read_callback(
            m_stream, [](pa_stream *, size_t, void *self) { static_cast<PulseSoundCapture *>(self)->read(); }, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentMicros, &kSpec));
        if (pa_stream_connect_record(m_stream, m_monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            pa_stream_unref(m_stream);
            m_stream = nullptr;
            return;
        }
        m_streamMonitor = m_monitor;
        m_filled = 0;
        m_runStart.reset();
        m_capturing = true;
    }

    void closeStream() {
        if (!m_stream) return;
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
        m_capturing = false;
        // A partly filled frame is dropped: the next run starts its own times.
        m_filled = 0;
        m_runStart.reset();
    }

    void read() {
        while (m_stream && pa_stream_readable_size(m_stream) > 0) {
            const void *data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(m_stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data for a stretch of the stream) is silence.
            consume(static_cast<const char *>(data), bytes);
            pa_stream_drop(m_stream);
        }
    }

    void consume(const char *data, size_t bytes) {
        const size_t frameBytes = m_frame.size() * sizeof(qint16);
        while (bytes > 0) {
            const size_t take = std::min(bytes, frameBytes - m_filled);
            char *into = reinterpret_cast<char *>(m_frame.data()) + m_filled;
            if (data)
                std::memcpy(into, data, take);
            else
                std::memset(into, 0, take);
            if (data) data += take;
            bytes -= take;
            m_filled += take;
            if (m_filled == frameBytes) {
                m_filled = 0;
                encodeFrame();
            }
        }
    }

    void encodeFrame() {
        // The frame's last sample came just now, within a fragment.
        const quint64 startNow = nowMicros() - quint64(kSoundFrameMicros);
        if (!m_runStart || std::abs(qint64(*m_runStart + m_runFrames * quint64(kSoundFrameMicros)) -
                                    qint64(startNow)) > kRunDriftLimitMicros) {
            m_runStart = startNow;
            m_runFrames = 0;
        }
        const quint64 time = *m_runStart + m_runFrames * quint64(kSoundFrameMicros);
        ++m_runFrames;
        QByteArray packet = m_encoder.encode(m_frame);
        if (packet.isEmpty()) return;
        ++m_packets;
        QMetaObject::invokeMethod(
            m_receiver.get(), [handler = m_handler, time, packet = std::move(packet)] { handler(time, packet); },
            Qt::QueuedConnection);
    }

    const PacketHandler m_handler;
    std::unique_ptr<QObject> m_receiver; // lives on the creating thread; destroyed after the loop stopped
    PulseConnection m_connection;
    OpusSoundEncoder m_encoder;
    pa_stream *m_stream = nullptr;
    std::string m_monitor;
    std::string m_streamMonitor;
    bool m_sending = true;
    bool m_playing = false;
    std::vector<qint16> m_frame;
    size_t m_filled = 0; // bytes of m_frame
    std::optional<quint64> m_runStart;
    quint64 m_runFrames = 0;
    std::atomic<bool> m_sendingSeen{true};
    std::atomic<bool> m_capturing{false};
    std::atomic<quint64> m_packets{0};
};

} // namespace

std::unique_ptr<SoundCapture> createSoundCapture(SoundCapture::PacketHandler handler, const QString &server) {
    return std::make_unique<PulseSoundCapture>(std::move(handler), server);
}

} // namespace ostrel
