/*
 * Builds the numbered list of monitors, looks one up by its number, and switches the calling
 * thread's DPI awareness for a scope. Nothing is cached between queries, so a number can name a
 * different monitor once one is attached or removed. A DpiAwareScope has to be open before a
 * query, because the rectangles Windows reports depend on the thread's awareness.
 */
#include "monitors_windows.h"

#include "ostreldesk_core.h"

#include <algorithm>

namespace ostrel::native {
namespace {

using SetThreadDpiAwarenessContextFn = void *(WINAPI *)(void *);

// Resolved at run time: the call exists from Windows 10 1607 on.
SetThreadDpiAwarenessContextFn setThreadAwareness()
{
    // Looked up once; a null result is kept too, and DpiAwareScope then leaves the thread as it
    // is.
    static const auto function = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"),
                                                "SetThreadDpiAwarenessContext")));
    return function;
}

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, spelt out for headers that predate it.
void *const kPerMonitorAwareV2 = reinterpret_cast<void *>(std::intptr_t(-4));

BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM data)
{
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        auto &out = *reinterpret_cast<std::vector<std::pair<MonitorInfo, bool>> *>(data);
        MonitorInfo entry;
        entry.handle = monitor;
        entry.rect = info.rcMonitor;
        entry.device = info.szDevice;
        if (entry.width() > 0 && entry.height() > 0)
            out.emplace_back(std::move(entry), (info.dwFlags & MONITORINFOF_PRIMARY) != 0);
    }
    // TRUE even after a skipped monitor: FALSE would stop the enumeration and leave
    // queryMonitors() with an empty list.
    return TRUE;
}

} // namespace

std::vector<MonitorInfo> queryMonitors()
{
    std::vector<std::pair<MonitorInfo, bool>> found;
    if (!EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&found)))
        return {};
    // With the primary at left 0 and others at 1920 and -1920, the order is 0, -1920, 1920.
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        if (a.second != b.second)
            return a.second;
        if (a.first.rect.left != b.first.rect.left)
            return a.first.rect.left < b.first.rect.left;
        return a.first.rect.top < b.first.rect.top;
    });
    std::vector<MonitorInfo> result;
    result.reserve(found.size());
    for (auto &entry : found)
        result.push_back(std::move(entry.first));
    return result;
}

std::int32_t findMonitor(std::uint32_t display, MonitorInfo &monitor, std::vector<MonitorInfo> *all)
{
    std::vector<MonitorInfo> monitors = queryMonitors();
    if (monitors.empty())
        return OSTRELDESK_STATUS_NO_DISPLAY;
    if (display >= monitors.size())
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    // Copied, since the whole list may be moved into `all` next.
    monitor = monitors[display];
    if (all)
        *all = std::move(monitors);
    return OSTRELDESK_STATUS_OK;
}

DpiAwareScope::DpiAwareScope()
{
    if (const SetThreadDpiAwarenessContextFn set = setThreadAwareness())
        m_previous = set(kPerMonitorAwareV2);
}

DpiAwareScope::~DpiAwareScope()
{
    // Null when the function is missing or the switch failed: nothing to restore.
    if (m_previous)
        setThreadAwareness()(m_previous);
}

} // namespace ostrel::native
