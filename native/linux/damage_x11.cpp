#include "damage_x11.h"

#include "x_connection.h"

#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::native {
namespace {

// A rectangle as left, top, right, bottom (exclusive), in root-window coordinates.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    Box intersected(const Box &o) const
    {
        return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
                std::min(bottom, o.bottom)};
    }
    void unite(const Box &o)
    {
        if (o.empty())
            return;
        if (empty()) {
            *this = o;
            return;
        }
        left = std::min(left, o.left);
        top = std::min(top, o.top);
        right = std::max(right, o.right);
        bottom = std::max(bottom, o.bottom);
    }
};

Box boxOf(const MonitorRect &m)
{
    return {m.x, m.y, m.x + m.width, m.y + m.height};
}

class X11DamageTracker final : public DamageTracker {
public:
    std::int32_t changedArea(std::uint32_t display, _OstrelRectNative &area) override
    {
        const std::lock_guard lock(m_mutex);
        if (const std::int32_t status = catchUp())
            return status;
        area = {};
        const auto found = m_monitors.find(display);
        if (found == m_monitors.end() || found->second.wholeChanged) {
            if (found == m_monitors.end()) {
                area.width = area.height = std::numeric_limits<std::uint32_t>::max();
            } else {
                area.width = std::uint32_t(found->second.rect.width);
                area.height = std::uint32_t(found->second.rect.height);
            }
            return OSTRELDESK_STATUS_OK;
        }
        const MonitorState &state = found->second;
        if (!state.changed.empty()) {
            area.x = std::int32_t(state.changed.left - state.rect.x);
            area.y = std::int32_t(state.changed.top - state.rect.y);
            area.width = std::uint32_t(state.changed.right - state.changed.left);
            area.height = std::uint32_t(state.changed.bottom - state.changed.top);
        }
        return OSTRELDESK_STATUS_OK;
    }

    std::int32_t changeDescriptor(std::uint32_t display, std::int32_t &descriptor) override
    {
        const std::lock_guard lock(m_mutex);
        descriptor = -1;
        // Xlib reads events into its own queue along with replies, and an event waiting there no
        // longer makes the descriptor readable: a caller that slept on it would miss the change.
        // catchUp() takes in everything that has arrived and leaves that queue empty, so whatever
        // the server reports after this point makes the descriptor readable.
        if (const std::int32_t status = catchUp())
            return status;
        const auto found = m_monitors.find(display);
        if (found == m_monitors.end() || found->second.wholeChanged || !found->second.changed.empty())
            return OSTRELDESK_STATUS_OK; // a change is known: capture first
        descriptor = ConnectionNumber(m_connection->display());
        return OSTRELDESK_STATUS_OK;
    }

    void beginCapture(std::uint32_t display, const MonitorRect &monitor) override
    {
        if (!m_active.load(std::memory_order_acquire))
            return;
        const std::lock_guard lock(m_mutex);
        if (!m_connection)
            return;
        // The round trip makes sure that every change the server made before this point has
        // been reported to us, so clearing the record below forgets nothing that the coming read
        // of the pixels could miss. Changes between here and that read are in the picture and
        // also counted for the next capture: at worst one frame too many, never one too few.
        m_connection->syncAndCheck();
        drain();
        if (m_connection->lost()) {
            stop();
            return;
        }
        MonitorState &state = m_monitors[display];
        state.rect = monitor;
        state.wholeChanged = false;
        state.changed = {};
    }

    void captureFailed(std::uint32_t display) override
    {
        if (!m_active.load(std::memory_order_acquire))
            return;
        const std::lock_guard lock(m_mutex);
        m_monitors.erase(display);
    }

private:
    // With the lock held: started, every event that has arrived taken in; a lost connection
    // stops the tracker.
    std::int32_t catchUp()
    {
        if (const std::int32_t status = ensureStarted())
            return status;
        drain();
        if (m_connection->lost()) {
            stop();
            return OSTRELDESK_STATUS_NO_DISPLAY;
        }
        return OSTRELDESK_STATUS_OK;
    }

    struct MonitorState {
        MonitorRect rect;
        bool wholeChanged = true;
        Box changed; // root coordinates, inside rect
    };

    std::int32_t ensureStarted()
    {
        if (m_connection)
            return OSTRELDESK_STATUS_OK;
        if (m_unsupported)
            return OSTRELDESK_STATUS_UNSUPPORTED;
        std::unique_ptr<XConnection> connection = XConnection::openPrivate();
        if (!connection)
            return OSTRELDESK_STATUS_NO_DISPLAY;
        Display *display = connection->display();
        int eventBase = 0, errorBase = 0;
        if (!XDamageQueryExtension(display, &eventBase, &errorBase)) {
            m_unsupported = true; // a property of the server: asking again would not help
            return OSTRELDESK_STATUS_UNSUPPORTED;
        }
        int major = 0, minor = 0;
        XDamageQueryVersion(display, &major, &minor);
        // Every drawing operation is reported with its rectangle, so no request of ours is needed
        // to re-arm the reports between two captures. Drawing into the root window's children
        // damages the root as well (unless a compositor redirects them; then its painting does).
        const Damage damage = XDamageCreate(display, connection->root(), XDamageReportRawRectangles);
        // A change of the screen's size or layout makes every monitor's record unreliable.
        XSelectInput(display, connection->root(), StructureNotifyMask);
        if (!connection->syncAndCheck()) {
            if (!connection->lost())
                m_unsupported = true;
            return connection->lost() ? OSTRELDESK_STATUS_NO_DISPLAY : OSTRELDESK_STATUS_UNSUPPORTED;
        }
        m_connection = std::move(connection);
        m_damage = damage;
        m_eventBase = eventBase;
        m_monitors.clear(); // what happened while nobody tracked is unknown
        m_active.store(true, std::memory_order_release);
        return OSTRELDESK_STATUS_OK;
    }

    void stop()
    {
        m_active.store(false, std::memory_order_release);
        m_connection.reset(); // a lost connection: the next question opens a new one
        m_damage = 0;
        m_monitors.clear();
    }

    // Reads every event that has arrived, without waiting for more.
    void drain()
    {
        Display *display = m_connection->display();
        while (!m_connection->lost() && XEventsQueued(display, QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == m_eventBase + XDamageNotify) {
                const auto &notify = reinterpret_cast<const XDamageNotifyEvent &>(event);
                const Box box{notify.area.x, notify.area.y, notify.area.x + notify.area.width,
                              notify.area.y + notify.area.height};
                for (auto &[index, state] : m_monitors)
                    if (!state.wholeChanged)
                        state.changed.unite(box.intersected(boxOf(state.rect)));
            } else if (event.type == ConfigureNotify) {
                for (auto &[index, state] : m_monitors)
                    state.wholeChanged = true;
            }
        }
    }

    std::mutex m_mutex;
    std::atomic<bool> m_active{false};
    std::unique_ptr<XConnection> m_connection;
    Damage m_damage = 0; // freed with the connection
    int m_eventBase = 0;
    bool m_unsupported = false;
    std::map<std::uint32_t, MonitorState> m_monitors;
};

} // namespace

DamageTracker &DamageTracker::instance()
{
    static auto *tracker = new X11DamageTracker; // outlives late calls at exit
    return *tracker;
}

ChangeTracker &x11ChangeTracker()
{
    return DamageTracker::instance();
}

} // namespace ostrel::native
