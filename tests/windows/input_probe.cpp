// A plain Win32 program that stands for any application at the Windows host: one window filling
// the screen that records what reaches it. Each character (WM_CHAR, surrogate pairs joined) is
// appended to <folder>\typed.txt as UTF-8; each left click as "click X Y" (screen pixels) to
// <folder>\clicks.txt. Usage: od_windows_input_probe.exe FOLDER
#include <windows.h>

#include <string>

namespace {

std::wstring g_folder;
wchar_t g_highSurrogate = 0;

void append(const wchar_t *name, const std::string &bytes) {
    const std::wstring path = g_folder + L"\\" + name;
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string utf8(const wchar_t *units, int count) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, units, count, nullptr, 0, nullptr, nullptr);
    std::string bytes(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, units, count, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CHAR: {
        const auto unit = wchar_t(wParam);
        if (IS_HIGH_SURROGATE(unit)) {
            g_highSurrogate = unit;
        } else if (IS_LOW_SURROGATE(unit) && g_highSurrogate) {
            const wchar_t pair[2] = {g_highSurrogate, unit};
            append(L"typed.txt", utf8(pair, 2));
            g_highSurrogate = 0;
        } else {
            append(L"typed.txt", utf8(&unit, 1));
        }
        return 0;
    }
    case WM_LBUTTONDOWN: {
        POINT point{short(LOWORD(lParam)), short(HIWORD(lParam))};
        ClientToScreen(window, &point);
        append(L"clicks.txt", "click " + std::to_string(point.x) + " " + std::to_string(point.y) + "\n");
        SetForegroundWindow(window);
        SetFocus(window);
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC context = BeginPaint(window, &paint);
        // A picture with detail, so that a viewer's copy of the screen can be told from a blank one.
        RECT area;
        GetClientRect(window, &area);
        for (int band = 0; band < 16; ++band) {
            RECT stripe{area.right * band / 16, 0, area.right * (band + 1) / 16, area.bottom};
            HBRUSH brush = CreateSolidBrush(RGB(band * 15, 255 - band * 12, (band * 53) % 256));
            FillRect(context, &stripe, brush);
            DeleteObject(brush);
        }
        EndPaint(window, &paint);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count < 2) return 2;
    g_folder = arguments[1];
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = L"OstrelDeskInputProbe";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Input probe", WS_POPUP | WS_VISIBLE, 0, 0,
                                  GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                                  instance, nullptr);
    SetForegroundWindow(window);
    SetFocus(window);
    append(L"ready.txt", "ready\n");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
