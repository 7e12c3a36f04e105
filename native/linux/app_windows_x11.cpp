// Minimising and restoring this process's own top-level windows, found by their _NET_WM_PID.
//
// With a window manager the windows are iconified and later activated through it, as a taskbar
// would. Without one nothing can iconify, so minimising unmaps the windows and restoring maps
// them again; only windows this process unmapped that way are mapped back, never windows the
// application itself hid.
#include "services.h"
#include "x_connection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace ostrel::native {
namespace {

std::mutex g_unmappedMutex;
std::set<Window> g_unmappedByUs; // process-wide: a restore may come from another thread

bool readCardinal(Display *display, Window window, Atom property, unsigned long &value)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &remaining, &data) != Success)
        return false;
    const bool ok = data && count == 1 && (format == 32);
    if (ok)
        value = *reinterpret_cast<unsigned long *>(data);
    if (data)
        XFree(data);
    return ok;
}

struct OwnWindow {
    Window window;
    bool viewable;
    bool iconic;
};

class X11AppWindows final : public AppWindows {
public:
    std::int32_t minimize() override
    {
        XConnection *c = XConnection::forThisThread();
        if (!c)
            return OSTRELDESK_STATUS_NO_DISPLAY;
        Display *display = c->display();
        const bool wm = windowManagerRunning(*c);
        int acted = 0;
        for (const OwnWindow &w : ownWindows(*c)) {
            if (!w.viewable)
                continue;
            if (wm) {
                XIconifyWindow(display, w.window, c->screen());
            } else {
                XUnmapWindow(display, w.window);
                std::lock_guard lock(g_unmappedMutex);
                g_unmappedByUs.insert(w.window);
            }
            ++acted;
        }
        return finish(*c, acted);
    }

    std::int32_t restore() override
    {
        XConnection *c = XConnection::forThisThread();
        if (!c)
            return OSTRELDESK_STATUS_NO_DISPLAY;
        Display *display = c->display();
        const bool wm = windowManagerRunning(*c);
        const Atom activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        int acted = 0;
        for (const OwnWindow &w : ownWindows(*c)) {
            bool unmappedByUs;
            {
                std::lock_guard lock(g_unmappedMutex);
                unmappedByUs = g_unmappedByUs.erase(w.window) > 0;
            }
            if (!w.viewable && !w.iconic && !unmappedByUs)
                continue; // hidden by the application itself (for instance to the tray)
            XMapRaised(display, w.window);
            if (wm) {
                XEvent event{};
                event.xclient.type = ClientMessage;
                event.xclient.window = w.window;
                event.xclient.message_type = activeWindow;
                event.xclient.format = 32;
                event.xclient.data.l[0] = 1; // source: an application
                event.xclient.data.l[1] = CurrentTime;
                XSendEvent(display, c->root(), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &event);
            }
            ++acted;
        }
        return finish(*c, acted);
    }

private:
    static std::int32_t finish(XConnection &c, int acted)
    {
        if (!c.syncAndCheck())
            return c.lost() ? OSTRELDESK_STATUS_NO_DISPLAY : OSTRELDESK_STATUS_SYSTEM_FAILURE;
        return acted > 0 ? OSTRELDESK_STATUS_OK : OSTRELDESK_STATUS_NOT_FOUND;
    }

    static bool windowManagerRunning(XConnection &c)
    {
        Display *display = c.display();
        const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        unsigned long child = 0;
        return readCardinal(display, c.root(), check, child) && child != 0;
    }

    // Top-level client windows whose _NET_WM_PID is this process: children of the root, or, under
    // a reparenting window manager, the client window inside each frame.
    static std::vector<OwnWindow> ownWindows(XConnection &c)
    {
        Display *display = c.display();
        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
        const Atom wmState = XInternAtom(display, "WM_STATE", False);
        const unsigned long pid = static_cast<unsigned long>(getpid());
        std::vector<OwnWindow> result;

        const auto consider = [&](Window window, const XWindowAttributes &attributes) {
            unsigned long value = 0;
            if (attributes.override_redirect || !readCardinal(display, window, pidAtom, value) ||
                value != pid)
                return false;
            unsigned long state = 0;
            // WM_STATE is two CARD32s; the first is the state (3 = iconic).
            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(display, window, wmState, 0, 2, False, wmState, &type, &format,
                                   &count, &remaining, &data) == Success &&
                data && count >= 1 && format == 32)
                state = *reinterpret_cast<unsigned long *>(data);
            if (data)
                XFree(data);
            result.push_back({window, attributes.map_state == IsViewable, state == IconicState});
            return true;
        };

        Window rootReturn = 0, parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, c.root(), &rootReturn, &parent, &children, &count))
            return result;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes))
                continue; // destroyed meanwhile
            if (consider(children[i], attributes))
                continue;
            // A frame: the client window is one of its children.
            Window *inner = nullptr;
            unsigned int innerCount = 0;
            if (XQueryTree(display, children[i], &rootReturn, &parent, &inner, &innerCount)) {
                for (unsigned int k = 0; k < innerCount; ++k) {
                    XWindowAttributes innerAttributes;
                    if (XGetWindowAttributes(display, inner[k], &innerAttributes) &&
                        consider(inner[k], innerAttributes)) {
                        // A frame's visibility is the client's: iconic frames are unmapped.
                        result.back().viewable =
                            result.back().viewable && attributes.map_state == IsViewable;
                        break;
                    }
                }
                if (inner)
                    XFree(inner);
            }
        }
        if (children)
            XFree(children);
        c.syncAndCheck(); // errors of windows that vanished during the walk are expected
        return result;
    }
};

} // namespace

AppWindows &x11AppWindows()
{
    static X11AppWindows instance;
    return instance;
}

} // namespace ostrel::native
