#pragma once
// A connection to the PulseAudio server (or PipeWire's PulseAudio server) on a threaded main loop
// of its own: the owner of the loop and the context, shared by the capture and the playback.
// PULSE_SERVER and the user's runtime folder choose the server, as for any PulseAudio client.
//
// The loop's thread runs every callback with the loop's lock held; the event thread takes the
// lock (Lock) around each call into the context or a stream.

#include <pulse/pulseaudio.h>

#include <QString>

#include <chrono>
#include <memory>

namespace ostrel {

class PulseConnection {
public:
    // Connects to `server` (a PulseAudio server string; the usual one when empty) and waits at
    // most `limit` for it; throws OstrelError with the reason when it does not become ready.
    // `name` is the application name the server shows.
    PulseConnection(const char *name, const QString &server, std::chrono::milliseconds limit);
    // Stops the loop first, so that no callback runs while the owner's state goes away.
    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    pa_context *context() const noexcept { return m_context; }
    pa_threaded_mainloop *loop() const noexcept { return m_loop; }
    // Stops the loop (idempotent); afterwards no callback runs.
    void stop();

    // The loop's lock on the event thread (not inside callbacks, which hold it already).
    class Lock {
    public:
        explicit Lock(const PulseConnection &c) : m_loop(c.m_loop) { pa_threaded_mainloop_lock(m_loop); }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pa_threaded_mainloop *m_loop;
    };

    // The server's last error as text.
    QString lastError() const;

    // Waits on the loop's condition (lock held) until `ready()` or `failed()` holds or `limit`
    // passes; the loop's callbacks signal it (signalWaiters). True when ready.
    template <typename Ready, typename Failed>
    bool waitLocked(Ready ready, Failed failed, std::chrono::milliseconds limit);
    void signalWaiters() { pa_threaded_mainloop_signal(m_loop, 0); }

private:
    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_running = false;
};

template <typename Ready, typename Failed>
bool PulseConnection::waitLocked(Ready ready, Failed failed, std::chrono::milliseconds limit) {
    // pa_threaded_mainloop_wait has no time limit: a short timer of the loop wakes the waiter
    // until the deadline, so that a server that never answers cannot hold the event thread.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
    while (!ready() && !failed()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), 50'000);
        pa_time_event *tick = api->time_new(
            api, &when, [](pa_mainloop_api *, pa_time_event *, const timeval *, void *loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
            },
            m_loop);
        pa_threaded_mainloop_wait(m_loop);
        api->time_free(tick);
    }
    return ready();
}

} // namespace ostrel
