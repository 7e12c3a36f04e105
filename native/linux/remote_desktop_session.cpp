// GNOME's remote-desktop and screen-cast interfaces (org.gnome.Mutter.RemoteDesktop and
// org.gnome.Mutter.ScreenCast) through GDBus, and their PipeWire streams.
//
// GDBus rather than libdbus or sd-bus: the session needs typed a{sv} dictionaries, signals
// delivered on a thread of ours and file descriptors (the desktop portal's route needs the same),
// and GLib's gio is on every desktop that runs PipeWire; the core links no Qt, so Qt's own D-Bus
// module is out.
#include "remote_desktop_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace ostrel::native {
namespace {

using namespace std::chrono_literals;

constexpr const char *kRemoteDesktopService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char *kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char *kScreenCastService = "org.gnome.Mutter.ScreenCast";
constexpr const char *kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char *kDisplayConfigService = "org.gnome.Mutter.DisplayConfig";
constexpr const char *kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char *kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char *kPortalPath = "/org/freedesktop/portal/desktop";

// How long the start may take in all (the compositor answers in milliseconds; its first frames
// follow within one refresh), and how long a capture waits for a monitor's first picture.
constexpr auto kStartLimit = 10s;
constexpr auto kFirstPictureLimit = 2s;
// How long the portal's dialog may wait for its user.
constexpr auto kApprovalLimit = 120s;
// After a failed start, later calls answer at once for this long instead of asking the bus again
// on every capture tick.
constexpr auto kRetryPause = 1s;
// Limit of one D-Bus call, milliseconds.
constexpr int kCallLimitMs = 5000;

struct GVariantDeleter {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

struct GErrorHolder {
    GError *error = nullptr;
    ~GErrorHolder() { g_clear_error(&error); }
};

class CastSession;

// One monitor's stream and what arrived on it. The picture and the change box are guarded by
// `mutex`; PipeWire's thread writes them, capturing threads read them.
struct MonitorStream {
    CastSession *owner = nullptr;
    SessionMonitor monitor;
    std::string streamPath;
    std::uint32_t nodeId = SPA_ID_INVALID;
    guint addedSubscription = 0;

    pw_stream *stream = nullptr;
    spa_hook listener{};
    spa_video_info_raw format{};

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint8_t> pixels;
    int width = 0, height = 0, stride = 0;
    bool bgrx = true;
    bool havePicture = false;
    bool captured = false; // a capture used a picture since the stream started
    // Union of the changes since the last capture, in the picture's pixels; empty when none.
    int changeLeft = 0, changeTop = 0, changeRight = 0, changeBottom = 0;
    // Readable once a change arrived after the last changeDescriptor call, or the session closed.
    int changeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    MonitorStream() = default;
    ~MonitorStream()
    {
        if (changeEvent >= 0)
            close(changeEvent);
    }
    MonitorStream(const MonitorStream &) = delete;
    MonitorStream &operator=(const MonitorStream &) = delete;

    bool hasChange() const { return changeRight > changeLeft && changeBottom > changeTop; }

    void signalChange() const
    {
        const std::uint64_t one = 1;
        if (changeEvent >= 0 && write(changeEvent, &one, sizeof one) < 0) {
            // Full counter (never in practice): it is readable anyway.
        }
    }

    void addChange(int left, int top, int right, int bottom)
    {
        left = std::max(left, 0);
        top = std::max(top, 0);
        right = std::min(right, width);
        bottom = std::min(bottom, height);
        if (right <= left || bottom <= top)
            return;
        if (changeRight <= changeLeft || changeBottom <= changeTop) {
            changeLeft = left, changeTop = top, changeRight = right, changeBottom = bottom;
            return;
        }
        changeLeft = std::min(changeLeft, left);
        changeTop = std::min(changeTop, top);
        changeRight = std::max(changeRight, right);
        changeBottom = std::max(changeBottom, bottom);
    }
};

// What both routes share: the session's GLib thread and bus connection, and a PipeWire stream per
// monitor. The routes differ in how they ask for the streams and send input.
class CastSession : public RemoteDesktopSession {
public:
    CastSession() = default;
    // Only a session whose start failed is ever destroyed (its GLib thread has ended): closing
    // its connection makes the compositor drop what it had made for it.
    ~CastSession() override
    {
        if (m_nameWatch)
            g_bus_unwatch_name(m_nameWatch);
        if (m_connection) {
            g_signal_handlers_disconnect_by_data(m_connection, this);
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        if (m_loop)
            g_main_loop_unref(m_loop);
        if (m_context)
            g_main_context_unref(m_context);
    }
    CastSession(const CastSession &) = delete;
    CastSession &operator=(const CastSession &) = delete;

    // Runs the start on the session's GLib thread and waits for its outcome.
    std::int32_t start()
    {
        std::promise<std::int32_t> started;
        std::future<std::int32_t> outcome = started.get_future();
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        m_glibThread = std::thread([this, promise = std::move(started)]() mutable {
            g_main_context_push_thread_default(m_context);
            const std::int32_t status = setUpSession();
            if (status == OSTRELDESK_STATUS_OK) {
                // GNOME's compositor drops the first event of a new session's keyboard and of its
                // pointer (on either route); a Shift tap and a pointer motion by nothing take
                // those places, so that the viewer's first key and first move are not lost.
                for (const bool down : {true, false})
                    keyboardKeycode(42 /* KEY_LEFTSHIFT */, down);
                pointerMotionBy(0, 0);
            }
            promise.set_value(status);
            if (status == OSTRELDESK_STATUS_OK)
                g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
        const std::int32_t status = outcome.get();
        if (status != OSTRELDESK_STATUS_OK)
            m_glibThread.join();
        return status;
    }

    bool closed() const override { return m_closed.load(); }

    std::vector<SessionMonitor> monitors() const override
    {
        std::vector<SessionMonitor> result;
        for (const auto &stream : m_streams)
            result.push_back(stream->monitor);
        return result;
    }

    std::int32_t withPicture(std::uint32_t display,
                             const std::function<std::int32_t(const ScreenPixels &)> &use) override
    {
        if (display >= m_streams.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        MonitorStream &stream = *m_streams[display];
        std::unique_lock lock(stream.mutex);
        stream.arrived.wait_for(lock, kFirstPictureLimit,
                                [&] { return stream.havePicture || m_closed.load(); });
        if (m_closed.load())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (!stream.havePicture)
            return OSTRELDESK_STATUS_NO_FRAME;
        // What changed up to here is in this picture; later changes count for the next capture.
        stream.changeLeft = stream.changeTop = stream.changeRight = stream.changeBottom = 0;
        stream.captured = true;
        return use({stream.pixels.data(), stream.stride, stream.width, stream.height, stream.bgrx});
    }

    std::int32_t changedArea(std::uint32_t display, _OstrelRectNative &area) override
    {
        if (m_closed.load())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (display >= m_streams.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        MonitorStream &stream = *m_streams[display];
        std::lock_guard lock(stream.mutex);
        if (!stream.havePicture) {
            area = {0, 0, UINT32_MAX, UINT32_MAX};
            return OSTRELDESK_STATUS_OK;
        }
        if (!stream.captured) {
            area = {0, 0, std::uint32_t(stream.width), std::uint32_t(stream.height)};
            return OSTRELDESK_STATUS_OK;
        }
        if (stream.hasChange())
            area = {stream.changeLeft, stream.changeTop,
                    std::uint32_t(stream.changeRight - stream.changeLeft),
                    std::uint32_t(stream.changeBottom - stream.changeTop)};
        else
            area = {0, 0, 0, 0};
        return OSTRELDESK_STATUS_OK;
    }

    std::int32_t changeDescriptor(std::uint32_t display, std::int32_t &descriptor) override
    {
        descriptor = -1;
        if (m_closed.load())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (display >= m_streams.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        MonitorStream &stream = *m_streams[display];
        if (stream.changeEvent < 0)
            return OSTRELDESK_STATUS_UNSUPPORTED;
        // Emptied under the lock that PipeWire's thread holds while it records a change and
        // signals it: a change recorded after the check below signals after the emptying.
        std::lock_guard lock(stream.mutex);
        std::uint64_t count = 0;
        while (read(stream.changeEvent, &count, sizeof count) > 0) {
        }
        if (!stream.havePicture || !stream.captured || stream.hasChange())
            return OSTRELDESK_STATUS_OK; // a change is known: capture first
        descriptor = stream.changeEvent;
        return OSTRELDESK_STATUS_OK;
    }

protected:
    // On the GLib thread: asks the desktop for the session and its streams, fills m_streams and
    // connects them. OK, UNSUPPORTED when this route is not offered, else NO_DISPLAY.
    virtual std::int32_t setUpSession() = 0;
    virtual std::int32_t pointerMotionBy(double dx, double dy) = 0;

    // Iterates the GLib thread's context until `done` holds, the session closed, or `limit` passed.
    template <typename Predicate>
    bool iterateUntil(Predicate done, std::chrono::steady_clock::duration limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && !m_closed.load() && std::chrono::steady_clock::now() < deadline) {
            GSource *tick = g_timeout_source_new(50);
            g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, m_context);
            g_main_context_iteration(m_context, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
        }
        return done();
    }

    // The session bus, on a connection of the session's own (the compositor ends what it made
    // for us when this connection goes).
    bool connectBus()
    {
        GErrorHolder error;
        gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
        if (!address)
            return false;
        m_connection = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error.error);
        g_free(address);
        if (!m_connection)
            return false;
        g_dbus_connection_set_exit_on_close(m_connection, FALSE);
        g_signal_connect(m_connection, "closed", G_CALLBACK(&CastSession::onConnectionClosed), this);
        return true;
    }

    // Watches `service` leave the bus, which ends everything it gave us.
    void watchService(const char *service)
    {
        m_nameWatch = g_bus_watch_name_on_connection(m_connection, service, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     nullptr, &CastSession::onNameVanished, this, nullptr);
    }

    bool serviceOnBus(const char *service)
    {
        VariantPtr owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new("(s)", service), "(b)");
        gboolean has = FALSE;
        if (owned)
            g_variant_get(owned.get(), "(b)", &has);
        return has;
    }

    // The streams of every monitor, on the PipeWire daemon of this desktop or on the remote the
    // portal opened (`remoteFd` >= 0, taken over).
    bool connectStreams(int remoteFd = -1)
    {
        pw_init(nullptr, nullptr);
        m_loopThread = pw_thread_loop_new("ostreldesk-cast", nullptr);
        if (!m_loopThread)
            return false;
        pw_thread_loop_lock(m_loopThread);
        m_pwContext = pw_context_new(pw_thread_loop_get_loop(m_loopThread), nullptr, 0);
        m_pwCore = !m_pwContext ? nullptr
                   : remoteFd >= 0 ? pw_context_connect_fd(m_pwContext, remoteFd, nullptr, 0)
                                   : pw_context_connect(m_pwContext, nullptr, 0);
        if (!m_pwCore) {
            pw_thread_loop_unlock(m_loopThread);
            return false;
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = [](void *data, std::uint32_t id, int, int, const char *) {
                // An error on the core object itself means the connection to PipeWire is gone.
                if (id == PW_ID_CORE)
                    static_cast<CastSession *>(data)->markClosed();
            };
            return events;
        }();
        pw_core_add_listener(m_pwCore, &m_coreListener, &coreEvents, this);

        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = &CastSession::onStreamState;
            events.param_changed = &CastSession::onStreamFormat;
            events.process = &CastSession::onStreamProcess;
            return events;
        }();
        bool connected = true;
        for (auto &stream : m_streams) {
            stream->stream = pw_stream_new(
                m_pwCore, "ostreldesk-screen",
                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
            if (!stream->stream) {
                connected = false;
                break;
            }
            pw_stream_add_listener(stream->stream, &stream->listener, &streamEvents, stream.get());
            std::uint8_t buffer[1024];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
            spa_rectangle defaultSize{std::uint32_t(stream->monitor.width), std::uint32_t(stream->monitor.height)};
            spa_rectangle minSize{1, 1}, maxSize{16384, 16384};
            spa_fraction defaultRate{0, 1}, minRate{0, 1}, maxRate{360, 1};
            const spa_pod *params[1];
            params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
                SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                       SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                       SPA_VIDEO_FORMAT_RGBA),
                SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
                SPA_FORMAT_VIDEO_framerate,
                SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
            if (pw_stream_connect(stream->stream, PW_DIRECTION_INPUT, stream->nodeId,
                                  pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1) < 0) {
                connected = false;
                break;
            }
        }
        pw_thread_loop_unlock(m_loopThread);
        return connected && pw_thread_loop_start(m_loopThread) == 0;
    }

    void markClosed()
    {
        if (m_closed.exchange(true))
            return;
        // Wake every capture that waits for a first picture.
        for (auto &stream : m_streams) {
            std::lock_guard lock(stream->mutex);
            stream->arrived.notify_all();
            stream->signalChange(); // a waiter learns of the end from changedArea
        }
    }

    // --- PipeWire's thread ---------------------------------------------------------------------

    static void onStreamState(void *data, pw_stream_state, pw_stream_state state, const char *)
    {
        auto *stream = static_cast<MonitorStream *>(data);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
            stream->owner->markClosed();
    }

    static void onStreamFormat(void *data, std::uint32_t id, const spa_pod *param)
    {
        auto *stream = static_cast<MonitorStream *>(data);
        if (!param || id != SPA_PARAM_Format)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        stream->format = info;
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod *params[3];
        // Memory we can read without a GPU: shared memory (or a plain pointer).
        params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
            SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
            SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[2] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
            SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region) * 1,
                                     sizeof(spa_meta_region) * 16)));
        pw_stream_update_params(stream->stream, params, 3);
    }

    static void onStreamProcess(void *data)
    {
        auto *stream = static_cast<MonitorStream *>(data);
        // Only the newest buffer's pixels matter; the changes of every buffer count.
        pw_buffer *newest = nullptr;
        bool wholeChanged = false;
        std::vector<spa_meta_region> regions;
        while (pw_buffer *next = pw_stream_dequeue_buffer(stream->stream)) {
            if (spa_meta *damage = spa_buffer_find_meta(next->buffer, SPA_META_VideoDamage)) {
                spa_meta_region *region;
                spa_meta_for_each(region, damage) {
                    if (!spa_meta_region_is_valid(region))
                        break;
                    regions.push_back(*region);
                }
            } else {
                wholeChanged = true;
            }
            if (newest)
                pw_stream_queue_buffer(stream->stream, newest);
            newest = next;
        }
        if (!newest)
            return;
        const spa_buffer *buffer = newest->buffer;
        const spa_data &plane = buffer->datas[0];
        const int width = int(stream->format.size.width);
        const int height = int(stream->format.size.height);
        const spa_video_format format = stream->format.format;
        const bool known = format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA ||
                           format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
        if (plane.data && plane.chunk && plane.chunk->size > 0 && known && width > 0 && height > 0 &&
            !(plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
            const int stride = plane.chunk->stride > 0 ? plane.chunk->stride : width * 4;
            const std::size_t needed = std::size_t(stride) * (height - 1) + std::size_t(width) * 4;
            if (stride >= width * 4 && plane.chunk->offset <= plane.maxsize &&
                needed <= plane.maxsize - plane.chunk->offset) {
                const auto *source = static_cast<const std::uint8_t *>(plane.data) + plane.chunk->offset;
                std::lock_guard lock(stream->mutex);
                const bool resized = stream->width != width || stream->height != height;
                stream->pixels.resize(std::size_t(width) * height * 4);
                for (int y = 0; y < height; ++y)
                    std::memcpy(stream->pixels.data() + std::size_t(y) * width * 4,
                                source + std::size_t(y) * stride, std::size_t(width) * 4);
                stream->width = width;
                stream->height = height;
                stream->stride = width * 4;
                stream->bgrx = format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA;
                if (!stream->havePicture || resized || wholeChanged) {
                    stream->addChange(0, 0, width, height);
                } else {
                    for (const spa_meta_region &r : regions)
                        stream->addChange(r.region.position.x, r.region.position.y,
                                          r.region.position.x + int(r.region.size.width),
                                          r.region.position.y + int(r.region.size.height));
                }
                if (resized)
                    stream->captured = false; // the next capture is of a new size anyway
                stream->havePicture = true;
                stream->arrived.notify_all();
                if (stream->hasChange())
                    stream->signalChange();
            }
        }
        pw_stream_queue_buffer(stream->stream, newest);
    }

    // --- GLib's thread ---------------------------------------------------------------------------

    static void onStreamAdded(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *, GVariant *parameters, gpointer data)
    {
        auto *stream = static_cast<MonitorStream *>(data);
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)")))
            g_variant_get(parameters, "(u)", &stream->nodeId);
    }

    static void onClosedSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                               const gchar *, GVariant *, gpointer data)
    {
        static_cast<CastSession *>(data)->markClosed();
    }

    static void onNameVanished(GDBusConnection *, const gchar *, gpointer data)
    {
        static_cast<CastSession *>(data)->markClosed();
    }

    static void onConnectionClosed(GDBusConnection *, gboolean, GError *, gpointer data)
    {
        static_cast<CastSession *>(data)->markClosed();
    }

    // --- helpers ---------------------------------------------------------------------------------

    VariantPtr call(const char *service, const char *path, const char *interface, const char *method,
                    GVariant *arguments, const char *replyType)
    {
        GErrorHolder error;
        return VariantPtr(g_dbus_connection_call_sync(
            m_connection, service, path, interface, method, arguments,
            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs,
            nullptr, &error.error));
    }

    VariantPtr property(const char *service, const char *path, const char *interface, const char *name)
    {
        VariantPtr reply = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", interface, name), "(v)");
        if (!reply)
            return nullptr;
        GVariant *value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return VariantPtr(value);
    }

    static std::string childString(GVariant *tuple, gsize index)
    {
        VariantPtr child(g_variant_get_child_value(tuple, index));
        return g_variant_get_string(child.get(), nullptr);
    }

    GMainContext *m_context = nullptr;
    GMainLoop *m_loop = nullptr;
    std::thread m_glibThread;
    GDBusConnection *m_connection = nullptr;
    guint m_nameWatch = 0;
    std::atomic<bool> m_closed{false};
    std::vector<std::unique_ptr<MonitorStream>> m_streams;

    pw_thread_loop *m_loopThread = nullptr;
    pw_context *m_pwContext = nullptr;
    pw_core *m_pwCore = nullptr;
    spa_hook m_coreListener{};
};

class MutterSession final : public CastSession {
public:
    std::int32_t pointerMotion(std::uint32_t display, double x, double y) override
    {
        if (display >= m_streams.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        return notify("NotifyPointerMotionAbsolute",
                      g_variant_new("(sdd)", m_streams[display]->streamPath.c_str(), x, y));
    }
    std::int32_t pointerButton(int evdevButton, bool down) override
    {
        return notify("NotifyPointerButton", g_variant_new("(ib)", evdevButton, gboolean(down)));
    }
    std::int32_t pointerMotionBy(double dx, double dy) override
    {
        return notify("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
    }
    std::int32_t pointerSteps(bool horizontal, int steps) override
    {
        return notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", horizontal ? 1u : 0u, gint32(steps)));
    }
    std::int32_t keyboardKeycode(std::uint32_t evdevCode, bool down) override
    {
        return notify("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevCode, gboolean(down)));
    }
    std::int32_t keyboardKeysym(std::uint32_t keysym, bool down) override
    {
        return notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(down)));
    }
    bool capsLocked() override
    {
        VariantPtr value = property(kRemoteDesktopService, m_remoteDesktopPath.c_str(),
                                    "org.gnome.Mutter.RemoteDesktop.Session", "CapsLockState");
        return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
               g_variant_get_boolean(value.get());
    }

private:
    std::int32_t notify(const char *method, GVariant *arguments)
    {
        if (m_closed.load()) {
            g_variant_unref(g_variant_ref_sink(arguments));
            return OSTRELDESK_STATUS_NO_DISPLAY;
        }
        if (call(kRemoteDesktopService, m_remoteDesktopPath.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                 method, arguments, nullptr))
            return OSTRELDESK_STATUS_OK;
        return m_closed.load() ? OSTRELDESK_STATUS_NO_DISPLAY : OSTRELDESK_STATUS_SYSTEM_FAILURE;
    }

    // On the GLib thread: the whole start, in the order the compositor wants it.
    std::int32_t setUpSession() override
    {
        if (!connectBus())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (!serviceOnBus(kRemoteDesktopService) || !serviceOnBus(kScreenCastService))
            return OSTRELDESK_STATUS_UNSUPPORTED;
        watchService(kRemoteDesktopService);

        VariantPtr created = call(kRemoteDesktopService, kRemoteDesktopPath,
                                  "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)");
        if (!created)
            return OSTRELDESK_STATUS_NO_DISPLAY;
        m_remoteDesktopPath = childString(created.get(), 0);
        g_dbus_connection_signal_subscribe(m_connection, kRemoteDesktopService,
                                           "org.gnome.Mutter.RemoteDesktop.Session", "Closed",
                                           m_remoteDesktopPath.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &MutterSession::onClosedSignal,
                                           this, nullptr);
        VariantPtr sessionId = property(kRemoteDesktopService, m_remoteDesktopPath.c_str(),
                                        "org.gnome.Mutter.RemoteDesktop.Session", "SessionId");
        if (!sessionId || !g_variant_is_of_type(sessionId.get(), G_VARIANT_TYPE_STRING))
            return failStart();

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id",
                              g_variant_new_string(g_variant_get_string(sessionId.get(), nullptr)));
        VariantPtr castSession = call(kScreenCastService, kScreenCastPath, "org.gnome.Mutter.ScreenCast",
                                      "CreateSession", g_variant_new("(a{sv})", &options), "(o)");
        if (!castSession)
            return failStart();
        m_screenCastPath = childString(castSession.get(), 0);

        const std::vector<SessionMonitor> found = queryMonitors();
        if (found.empty())
            return failStart();
        for (const SessionMonitor &monitor : found) {
            auto stream = std::make_unique<MonitorStream>();
            stream->owner = this;
            stream->monitor = monitor;
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            // 1: the pointer drawn into the picture, as the viewer expects to see it.
            g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(1));
            VariantPtr recorded = call(kScreenCastService, m_screenCastPath.c_str(),
                                       "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                                       g_variant_new("(sa{sv})", monitor.connector.c_str(), &properties),
                                       "(o)");
            if (!recorded)
                return failStart();
            stream->streamPath = childString(recorded.get(), 0);
            stream->addedSubscription = g_dbus_connection_signal_subscribe(
                m_connection, kScreenCastService, "org.gnome.Mutter.ScreenCast.Stream",
                "PipeWireStreamAdded", stream->streamPath.c_str(), nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &MutterSession::onStreamAdded, stream.get(), nullptr);
            m_streams.push_back(std::move(stream));
        }

        if (!call(kRemoteDesktopService, m_remoteDesktopPath.c_str(),
                  "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr))
            return failStart();
        m_started = true;

        // Each stream names its PipeWire node in a signal that follows Start.
        const auto allAdded = [&] {
            return std::all_of(m_streams.begin(), m_streams.end(),
                               [](const auto &s) { return s->nodeId != SPA_ID_INVALID; });
        };
        iterateUntil(allAdded, kStartLimit);
        if (!allAdded())
            return failStart();
        if (!connectStreams())
            return failStart();
        return OSTRELDESK_STATUS_OK;
    }

    std::int32_t failStart()
    {
        if (m_started)
            call(kRemoteDesktopService, m_remoteDesktopPath.c_str(),
                 "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr);
        m_closed = true;
        return OSTRELDESK_STATUS_NO_DISPLAY;
    }

    // The logical monitors of the compositor's current layout, numbered as on X11.
    std::vector<SessionMonitor> queryMonitors()
    {
        VariantPtr state = call(kDisplayConfigService, kDisplayConfigPath, "org.gnome.Mutter.DisplayConfig",
                                "GetCurrentState", nullptr,
                                "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})");
        if (!state)
            return {};
        VariantPtr physical(g_variant_get_child_value(state.get(), 1));
        VariantPtr logical(g_variant_get_child_value(state.get(), 2));
        VariantPtr properties(g_variant_get_child_value(state.get(), 3));
        // Layout mode 1 (logical): a monitor's size in the layout is its mode divided by its
        // scale; 2 (physical): the mode itself.
        guint32 layoutMode = 1;
        g_variant_lookup(properties.get(), "layout-mode", "u", &layoutMode);

        // The current mode of each connector.
        struct Mode {
            std::string connector;
            int width = 0, height = 0;
        };
        std::vector<Mode> modes;
        for (gsize i = 0; i < g_variant_n_children(physical.get()); ++i) {
            VariantPtr monitor(g_variant_get_child_value(physical.get(), i));
            // (connector, vendor, product, serial): the connector names the monitor.
            VariantPtr identity(g_variant_get_child_value(monitor.get(), 0));
            VariantPtr monitorModes(g_variant_get_child_value(monitor.get(), 1));
            Mode mode{childString(identity.get(), 0)};
            for (gsize m = 0; m < g_variant_n_children(monitorModes.get()); ++m) {
                VariantPtr entry(g_variant_get_child_value(monitorModes.get(), m));
                VariantPtr modeProperties(g_variant_get_child_value(entry.get(), 6));
                gboolean current = FALSE;
                g_variant_lookup(modeProperties.get(), "is-current", "b", &current);
                if (!current)
                    continue;
                gint32 width = 0, height = 0;
                g_variant_get_child(entry.get(), 1, "i", &width);
                g_variant_get_child(entry.get(), 2, "i", &height);
                mode.width = width;
                mode.height = height;
            }
            modes.push_back(mode);
        }

        std::vector<SessionMonitor> result;
        for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
            VariantPtr entry(g_variant_get_child_value(logical.get(), i));
            gint32 x = 0, y = 0;
            gdouble scale = 1.0;
            guint32 transform = 0;
            gboolean primary = FALSE;
            g_variant_get_child(entry.get(), 0, "i", &x);
            g_variant_get_child(entry.get(), 1, "i", &y);
            g_variant_get_child(entry.get(), 2, "d", &scale);
            g_variant_get_child(entry.get(), 3, "u", &transform);
            g_variant_get_child(entry.get(), 4, "b", &primary);
            VariantPtr members(g_variant_get_child_value(entry.get(), 5));
            if (g_variant_n_children(members.get()) == 0)
                continue;
            // A mirrored group records as its first connector.
            VariantPtr first(g_variant_get_child_value(members.get(), 0));
            SessionMonitor monitor{childString(first.get(), 0), x, y, 0, 0, primary != FALSE};
            for (const Mode &mode : modes) {
                if (mode.connector != monitor.connector)
                    continue;
                const double divisor = layoutMode == 1 && scale > 0 ? scale : 1.0;
                monitor.width = int(mode.width / divisor + 0.5);
                monitor.height = int(mode.height / divisor + 0.5);
            }
            if (transform % 2 == 1) // quarter turns
                std::swap(monitor.width, monitor.height);
            if (monitor.width > 0 && monitor.height > 0)
                result.push_back(monitor);
        }
        std::stable_sort(result.begin(), result.end(), [](const SessionMonitor &a, const SessionMonitor &b) {
            if (a.primary != b.primary)
                return a.primary;
            if (a.x != b.x)
                return a.x < b.x;
            return a.y < b.y;
        });
        return result;
    }

    std::string m_remoteDesktopPath;
    std::string m_screenCastPath;
    bool m_started = false;
};

// The desktop portal (org.freedesktop.portal.RemoteDesktop with ScreenCast), which every Wayland
// desktop offers to applications: the desktop asks its user to approve once. Where the portal can
// keep the approval (version 2 and later) its restore token is kept in the store folder, readable
// by the user alone, so later sessions are not asked again.
class PortalSession final : public CastSession {
public:
    // The user declined or the portal refused: this process does not ask again (each new
    // request would put the dialog in front of the user again).
    bool refused() const { return m_refused; }

    std::int32_t pointerMotion(std::uint32_t display, double x, double y) override
    {
        if (display >= m_streams.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        return notify("NotifyPointerMotionAbsolute",
                      g_variant_new("(oa{sv}udd)", m_sessionHandle.c_str(), nullptr, m_streams[display]->nodeId, x, y));
    }
    std::int32_t pointerButton(int evdevButton, bool down) override
    {
        return notify("NotifyPointerButton",
                      g_variant_new("(oa{sv}iu)", m_sessionHandle.c_str(), nullptr, evdevButton, down ? 1u : 0u));
    }
    std::int32_t pointerMotionBy(double dx, double dy) override
    {
        return notify("NotifyPointerMotion", g_variant_new("(oa{sv}dd)", m_sessionHandle.c_str(), nullptr, dx, dy));
    }
    std::int32_t pointerSteps(bool horizontal, int steps) override
    {
        return notify("NotifyPointerAxisDiscrete",
                      g_variant_new("(oa{sv}ui)", m_sessionHandle.c_str(), nullptr, horizontal ? 1u : 0u, gint32(steps)));
    }
    std::int32_t keyboardKeycode(std::uint32_t evdevCode, bool down) override
    {
        return notify("NotifyKeyboardKeycode",
                      g_variant_new("(oa{sv}iu)", m_sessionHandle.c_str(), nullptr, gint32(evdevCode), down ? 1u : 0u));
    }
    std::int32_t keyboardKeysym(std::uint32_t keysym, bool down) override
    {
        return notify("NotifyKeyboardKeysym",
                      g_variant_new("(oa{sv}iu)", m_sessionHandle.c_str(), nullptr, gint32(keysym), down ? 1u : 0u));
    }
    bool capsLocked() override { return false; } // the portal does not tell
    bool reportsCapsLock() const override { return false; }

private:
    // A request's answer: 0 granted, 1 declined by the user, 2 refused otherwise; -1 none came.
    struct Answer {
        int response = -1;
        VariantPtr results;
    };

    std::int32_t setUpSession() override
    {
        if (!connectBus())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (!serviceOnBus(kPortalService))
            return OSTRELDESK_STATUS_UNSUPPORTED;
        watchService(kPortalService);

        Answer created = request("org.freedesktop.portal.RemoteDesktop", "CreateSession", [&](GVariantBuilder &options) {
            g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("ostreldesk"));
            return g_variant_new("(a{sv})", &options);
        });
        const char *handle = nullptr;
        if (created.response != 0 || !created.results ||
            !g_variant_lookup(created.results.get(), "session_handle", "&s", &handle))
            return refuse(created.response);
        m_sessionHandle = handle;
        g_dbus_connection_signal_subscribe(m_connection, kPortalService, "org.freedesktop.portal.Session", "Closed",
                                           m_sessionHandle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           &CastSession::onClosedSignal, this, nullptr);

        // Keyboard and pointer; the approval kept until revoked where the portal can keep it.
        const bool persists = portalVersion("org.freedesktop.portal.RemoteDesktop") >= 2;
        const std::string restoreToken = persists ? readRestoreToken() : std::string();
        Answer devices = request("org.freedesktop.portal.RemoteDesktop", "SelectDevices", [&](GVariantBuilder &options) {
            g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1 | 2));
            if (persists) {
                g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
                if (!restoreToken.empty())
                    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restoreToken.c_str()));
            }
            return g_variant_new("(oa{sv})", m_sessionHandle.c_str(), &options);
        });
        if (devices.response != 0)
            return refuse(devices.response);

        // Every monitor, the pointer drawn in where the portal can (2), else left out.
        guint32 cursorModes = 0;
        if (VariantPtr modes = property(kPortalService, kPortalPath, "org.freedesktop.portal.ScreenCast",
                                        "AvailableCursorModes");
            modes && g_variant_is_of_type(modes.get(), G_VARIANT_TYPE_UINT32))
            cursorModes = g_variant_get_uint32(modes.get());
        Answer sources = request("org.freedesktop.portal.ScreenCast", "SelectSources", [&](GVariantBuilder &options) {
            g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));
            g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
            if (cursorModes & 2)
                g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(2));
            return g_variant_new("(oa{sv})", m_sessionHandle.c_str(), &options);
        });
        if (sources.response != 0)
            return refuse(sources.response);

        // Here the desktop asks its user (unless a kept approval answers).
        Answer started = request("org.freedesktop.portal.RemoteDesktop", "Start", [&](GVariantBuilder &options) {
            return g_variant_new("(osa{sv})", m_sessionHandle.c_str(), "", &options);
        }, kApprovalLimit);
        if (started.response != 0 || !started.results)
            return refuse(started.response);
        if (const char *token = nullptr; g_variant_lookup(started.results.get(), "restore_token", "&s", &token))
            writeRestoreToken(token);
        VariantPtr streams(g_variant_lookup_value(started.results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
        if (!streams || g_variant_n_children(streams.get()) == 0)
            return refuse(2);
        for (gsize i = 0; i < g_variant_n_children(streams.get()); ++i) {
            VariantPtr entry(g_variant_get_child_value(streams.get(), i));
            auto stream = std::make_unique<MonitorStream>();
            stream->owner = this;
            VariantPtr properties(g_variant_get_child_value(entry.get(), 1));
            g_variant_get_child(entry.get(), 0, "u", &stream->nodeId);
            gint32 x = 0, y = 0, width = 0, height = 0;
            g_variant_lookup(properties.get(), "position", "(ii)", &x, &y);
            g_variant_lookup(properties.get(), "size", "(ii)", &width, &height);
            stream->monitor = {std::to_string(stream->nodeId), x, y, width, height, false};
            m_streams.push_back(std::move(stream));
        }
        // The portal names no primary monitor: left to right, then top to bottom.
        std::stable_sort(m_streams.begin(), m_streams.end(), [](const auto &a, const auto &b) {
            if (a->monitor.x != b->monitor.x)
                return a->monitor.x < b->monitor.x;
            return a->monitor.y < b->monitor.y;
        });

        // The streams live on a PipeWire remote that the portal opens for this session.
        GUnixFDList *fds = nullptr;
        GErrorHolder error;
        VariantPtr remote(g_dbus_connection_call_with_unix_fd_list_sync(
            m_connection, kPortalService, kPortalPath, "org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", m_sessionHandle.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &fds, nullptr, &error.error));
        int fd = -1;
        if (remote && fds) {
            gint32 index = 0;
            g_variant_get(remote.get(), "(h)", &index);
            fd = g_unix_fd_list_get(fds, index, nullptr);
        }
        if (fds)
            g_object_unref(fds);
        if (fd < 0 || !connectStreams(fd))
            return closeSession(OSTRELDESK_STATUS_NO_DISPLAY);
        return OSTRELDESK_STATUS_OK;
    }

    // Calls a portal method that answers through a Request object, and waits for the answer.
    template <typename MakeArguments>
    Answer request(const char *interface, const char *method, MakeArguments makeArguments,
                   std::chrono::steady_clock::duration limit = kStartLimit)
    {
        const std::string token = "ostreldesk" + std::to_string(++m_requests);
        // The Request's path is known before the call, so its answer cannot slip past.
        std::string sender = g_dbus_connection_get_unique_name(m_connection) + 1;
        std::replace(sender.begin(), sender.end(), '.', '_');
        const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
        Answer answer;
        const guint subscription = g_dbus_connection_signal_subscribe(
            m_connection, kPortalService, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
               gpointer data) {
                auto *answer = static_cast<Answer *>(data);
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
                    return;
                guint32 response = 2;
                GVariant *results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &response, &results);
                answer->response = int(response);
                answer->results.reset(results);
            },
            &answer, nullptr);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        if (call(kPortalService, kPortalPath, interface, method, makeArguments(options), "(o)"))
            iterateUntil([&] { return answer.response >= 0; }, limit);
        g_dbus_connection_signal_unsubscribe(m_connection, subscription);
        return answer;
    }

    std::uint32_t portalVersion(const char *interface)
    {
        VariantPtr version = property(kPortalService, kPortalPath, interface, "version");
        return version && g_variant_is_of_type(version.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(version.get())
                                                                                    : 0;
    }

    // The user declined (1) or the portal refused (2, or no answer): this process asks no more.
    std::int32_t refuse(int response)
    {
        std::fprintf(stderr, "ostreldesk_core: remote desktop through the desktop portal %s\n",
                     response == 1 ? "declined by the user" : "refused by the portal");
        m_refused = true;
        return closeSession(OSTRELDESK_STATUS_NO_DISPLAY);
    }

    std::int32_t closeSession(std::int32_t status)
    {
        if (!m_sessionHandle.empty())
            call(kPortalService, m_sessionHandle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr);
        m_closed = true;
        return status;
    }

    std::int32_t notify(const char *method, GVariant *arguments)
    {
        if (m_closed.load()) {
            g_variant_unref(g_variant_ref_sink(arguments));
            return OSTRELDESK_STATUS_NO_DISPLAY;
        }
        if (call(kPortalService, kPortalPath, "org.freedesktop.portal.RemoteDesktop", method, arguments, nullptr))
            return OSTRELDESK_STATUS_OK;
        return m_closed.load() ? OSTRELDESK_STATUS_NO_DISPLAY : OSTRELDESK_STATUS_SYSTEM_FAILURE;
    }

    // The store folder's token file: "OstrelDesk" in APPDATA when set, else in the user's
    // configuration folder, as the application's own files.
    static std::string restoreTokenPath()
    {
        const auto set = [](const char *name) -> const char * {
            const char *value = std::getenv(name);
            return value && *value ? value : nullptr;
        };
        std::string folder;
        if (const char *appData = set("APPDATA"))
            folder = appData;
        else if (const char *config = set("XDG_CONFIG_HOME"))
            folder = config;
        else if (const char *home = set("HOME"))
            folder = std::string(home) + "/.config";
        else
            return {};
        return folder + "/OstrelDesk/portal_restore_token";
    }

    static std::string readRestoreToken()
    {
        const std::string path = restoreTokenPath();
        const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return {};
        struct stat status {};
        char text[512];
        ssize_t length = -1;
        // Only a token this user alone could have written is used.
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
            (status.st_mode & 077) == 0)
            length = read(fd, text, sizeof text);
        close(fd);
        if (length <= 0 || length == ssize_t(sizeof text))
            return {};
        std::string token(text, std::size_t(length));
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
            token.pop_back();
        return token;
    }

    // Written whole through a file beside it, readable by the user alone.
    static void writeRestoreToken(const char *token)
    {
        const std::string path = restoreTokenPath();
        if (path.empty() || !*token)
            return;
        const std::string folder = path.substr(0, path.rfind('/'));
        mkdir(folder.c_str(), 0700);
        const std::string temporary = path + ".new";
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const std::size_t length = std::strlen(token);
        const bool written = fchmod(fd, 0600) == 0 && write(fd, token, length) == ssize_t(length) && fsync(fd) == 0;
        close(fd);
        if (!written || rename(temporary.c_str(), path.c_str()) != 0)
            unlink(temporary.c_str());
    }

    std::string m_sessionHandle;
    unsigned m_requests = 0;
    bool m_refused = false;
};

} // namespace

std::int32_t RemoteDesktopSession::acquire(std::shared_ptr<RemoteDesktopSession> &session)
{
    // The session lives as long as the process: the compositor ends it when our bus connection
    // goes, and tearing down its threads during exit would race the callers still inside it.
    static std::mutex mutex;
    static auto *current = new std::shared_ptr<CastSession>;
    static std::chrono::steady_clock::time_point lastFailure;
    static bool failed = false;
    static bool refused = false;

    std::lock_guard lock(mutex);
    if (*current) {
        if ((*current)->closed())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        session = *current;
        return OSTRELDESK_STATUS_OK;
    }
    if (refused)
        return OSTRELDESK_STATUS_NOT_ALLOWED;
    if (failed && std::chrono::steady_clock::now() - lastFailure < kRetryPause)
        return OSTRELDESK_STATUS_NO_DISPLAY;
    // GNOME's own interfaces first (no dialog, so unattended access works), the portal otherwise.
    std::shared_ptr<CastSession> created = std::make_shared<MutterSession>();
    std::int32_t status = created->start();
    if (status == OSTRELDESK_STATUS_UNSUPPORTED) {
        auto portal = std::make_shared<PortalSession>();
        status = portal->start();
        refused = portal->refused();
        created = std::move(portal);
    }
    if (status != OSTRELDESK_STATUS_OK) {
        failed = true;
        lastFailure = std::chrono::steady_clock::now();
        if (refused)
            return OSTRELDESK_STATUS_NOT_ALLOWED;
        return OSTRELDESK_STATUS_NO_DISPLAY; // the next try, after the pause, starts afresh
    }
    *current = created;
    session = std::move(created);
    return OSTRELDESK_STATUS_OK;
}

} // namespace ostrel::native
