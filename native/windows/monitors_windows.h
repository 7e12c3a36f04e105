// The monitors of the Windows desktop, in the order the core numbers them (as on X11): the primary
// monitor first, then the others from left to right and top to bottom. Rectangles are physical
// pixels on the virtual desktop, whose origin is the primary monitor's top left corner (so other
// monitors may have negative coordinates).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::native {

struct MonitorInfo {
    HMONITOR handle = nullptr;
    RECT rect{};         // physical pixels on the virtual desktop
    std::wstring device; // "\\.\DISPLAY1": stays the same while the monitor stays attached
    int width() const { return rect.right - rect.left; }
    int height() const { return rect.bottom - rect.top; }
};

// Empty when the calling process has no desktop to enumerate (a service's session).
std::vector<MonitorInfo> queryMonitors();

// Monitor `display` of queryMonitors() into `monitor` (and all of them into `all`, when given):
// OSTRELDESK_STATUS_OK, NO_DISPLAY without a desktop, INVALID_ARGUMENT for a monitor too many.
std::int32_t findMonitor(std::uint32_t display, MonitorInfo &monitor,
                         std::vector<MonitorInfo> *all = nullptr);

// Makes the calling thread per-monitor DPI aware for its lifetime, so that every coordinate the
// core reads or writes is a physical pixel whatever the application's own awareness; the thread's
// previous awareness comes back at the end. Systems without per-thread awareness (before Windows
// 10 1607) keep the process's, which the application's manifest then has to set.
class DpiAwareScope {
public:
    DpiAwareScope();
    ~DpiAwareScope();
    DpiAwareScope(const DpiAwareScope &) = delete;
    DpiAwareScope &operator=(const DpiAwareScope &) = delete;

private:
    void *m_previous = nullptr; // a DPI_AWARENESS_CONTEXT
};

} // namespace ostrel::native
