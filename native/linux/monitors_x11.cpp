/*
 * Asks the X server for the root window's current size, clips the active RandR monitors to it and
 * sorts what remains. A local entry keeps the primary flag beside each rectangle for the sort, and
 * the result drops it.
 */
#include "monitors_x11.h"

#include "x_connection.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace ostrel::native {

std::vector<MonitorRect> queryMonitors(XConnection &connection)
{
    Display *display = connection.display();
    Window root = connection.root();
    unsigned int rootWidth = 0, rootHeight = 0, border = 0, depth = 0;
    Window unusedRoot = 0;
    int rootX = 0, rootY = 0;
    // The root size is asked for every time: Xlib's cached DisplayWidth misses RandR resizes.
    if (!XGetGeometry(display, root, &unusedRoot, &rootX, &rootY, &rootWidth, &rootHeight, &border,
                      &depth) ||
        connection.lost())
        return {};

    struct Entry {
        MonitorRect rect;
        bool primary;
    };
    std::vector<Entry> entries;
    if (connection.hasRandr()) {
        int count = 0;
        XRRMonitorInfo *monitors = XRRGetMonitors(display, root, True, &count);
        for (int i = 0; monitors && i < count; ++i) {
            const XRRMonitorInfo &m = monitors[i];
            // Both edges are clipped, not just the origin: a monitor at x -100 with width 1920
            // gets left 0 and right 1820, so it is 1820 wide. One wholly outside fails the test
            // below and is dropped.
            const int left = std::max(0, m.x);
            const int top = std::max(0, m.y);
            const int right = std::min<int>(int(rootWidth), m.x + m.width);
            const int bottom = std::min<int>(int(rootHeight), m.y + m.height);
            if (right > left && bottom > top)
                entries.push_back({{left, top, right - left, bottom - top}, m.primary != 0});
        }
        if (monitors)
            XRRFreeMonitors(monitors);
    }
    // Also reached when clipping dropped every listed monitor, so the result is never empty from
    // here on.
    if (entries.empty())
        entries.push_back({{0, 0, int(rootWidth), int(rootHeight)}, true});

    // Stable, so monitors with equal primary flag and origin keep RandR's order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.primary != b.primary)
            return a.primary;
        if (a.rect.x != b.rect.x)
            return a.rect.x < b.rect.x;
        return a.rect.y < b.rect.y;
    });
    std::vector<MonitorRect> result;
    result.reserve(entries.size());
    for (const Entry &e : entries)
        result.push_back(e.rect);
    return result;
}

} // namespace ostrel::native
