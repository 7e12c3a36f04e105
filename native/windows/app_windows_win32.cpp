// Minimising and restoring this process's own top-level windows: the visible, unowned windows of
// the process (dialogs and tool windows follow their owner). Windows the application hid itself
// are never shown.
//
// ShowWindowAsync, not ShowWindow: the windows may belong to a thread that is waiting for this
// call, and a synchronous request to it would never be answered.
#include "services.h"

#include <windows.h>

#include <vector>

namespace ostrel::native {
namespace {

BOOL CALLBACK collect(HWND window, LPARAM data)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        !GetWindow(window, GW_OWNER))
        reinterpret_cast<std::vector<HWND> *>(data)->push_back(window);
    return TRUE;
}

std::vector<HWND> ownWindows()
{
    std::vector<HWND> windows;
    EnumWindows(collect, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

class Win32AppWindows final : public AppWindows {
public:
    std::int32_t minimize() override
    {
        const std::vector<HWND> windows = ownWindows();
        if (windows.empty())
            return OSTRELDESK_STATUS_NOT_FOUND;
        for (HWND window : windows)
            if (!IsIconic(window))
                ShowWindowAsync(window, SW_MINIMIZE);
        return OSTRELDESK_STATUS_OK;
    }

    std::int32_t restore() override
    {
        const std::vector<HWND> windows = ownWindows();
        if (windows.empty())
            return OSTRELDESK_STATUS_NOT_FOUND;
        for (HWND window : windows)
            ShowWindowAsync(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
        // Raising is best effort: the system lets only the foreground process take the
        // foreground, and otherwise flashes the window's taskbar button instead.
        SetForegroundWindow(windows.front());
        return OSTRELDESK_STATUS_OK;
    }
};

} // namespace

AppWindows &win32AppWindows()
{
    static Win32AppWindows instance;
    return instance;
}

} // namespace ostrel::native
