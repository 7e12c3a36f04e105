/*
 * Builds the loop, the context and the connection in that order and takes them down in reverse.
 * The state callback wakes the constructor, which waits under the lock until the context is ready,
 * fails or the limit passes. A constructor that throws gets no destructor call, so each failure
 * path releases what exists by itself.
 */
#include "sound/pulse_connection.h"

#include "base/errors.h"

namespace ostrel {

PulseConnection::PulseConnection(const char *name, const QString &server, std::chrono::milliseconds limit) {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop) throw OstrelError(QStringLiteral("Sound: no PulseAudio main loop"));
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), name);
    if (!m_context) {
        pa_threaded_mainloop_free(m_loop);
        throw OstrelError(QStringLiteral("Sound: no PulseAudio context"));
    }
    // Set before connecting, so that no state change goes unnoticed.
    pa_context_set_state_callback(
        m_context, [](pa_context *, void *self) { static_cast<PulseConnection *>(self)->signalWaiters(); }, this);
    // No autospawn: a session never starts a sound server of its own.
    const QByteArray serverName = server.toUtf8();
    if (pa_context_connect(m_context, server.isEmpty() ? nullptr : serverName.constData(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0 ||
        pa_threaded_mainloop_start(m_loop) < 0) {
        const QString reason = lastError();
        pa_context_unref(m_context);
        pa_threaded_mainloop_free(m_loop);
        throw OstrelError(QStringLiteral("Sound: %1").arg(reason));
    }
    // From here on the loop thread runs, and stop() has work to do.
    m_running = true;
    bool ready = false;
    QString reason;
    {
        Lock lock(*this);
        ready = waitLocked([&] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; },
                           [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); }, limit);
        // Read before stop() disconnects the context, while the lock still holds off the loop
        // thread.
        if (!ready) reason = lastError();
    }
    if (!ready) {
        stop();
        pa_context_unref(m_context);
        pa_threaded_mainloop_free(m_loop);
        throw OstrelError(QStringLiteral("Sound: no sound server (%1)").arg(reason));
    }
}

PulseConnection::~PulseConnection() {
    stop();
    pa_context_unref(m_context);
    pa_threaded_mainloop_free(m_loop);
}

void PulseConnection::stop() {
    if (!m_running) return;
    {
        Lock lock(*this);
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
    }
    // Must run without the lock: it waits for the loop thread, which needs the lock to finish.
    pa_threaded_mainloop_stop(m_loop);
    m_running = false;
}

QString PulseConnection::lastError() const { return QString::fromUtf8(pa_strerror(pa_context_errno(m_context))); }

} // namespace ostrel
