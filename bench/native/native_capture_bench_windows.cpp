// Capture + convert + encode of the native core at 1920x1080 on Windows, the Windows build's
// od_native_capture_bench. The screen shows the Linux benchmark's desktop-like scene (panels,
// lines of "text", one region that moves all the time), drawn by a window of its own that covers
// monitor 0; capture goes through whatever method the core picks (GDI under Wine).
//
//   od_native_capture_bench [frames]
//
// run_windows_capture_bench.sh runs it under Wine beside the Linux build's benchmark on the same
// machine, as its baseline; Wine's GDI is not Windows', so the figure is context, not a promise.
#include "capture_paths.h"
#include "ostreldesk_core.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The signatures come from the header through decltype, so header and DLL must agree.
// captureAndEncode uses the names capture, captureEncode, encode and frameFree, so renaming one of
// those breaks the shared template.
struct Core {
    decltype(&ostreldesk_capture_rgba_display) capture;
    decltype(&ostreldesk_capture_encode_display) captureEncode;
    decltype(&ostreldesk_video_encoder_create) encoderCreate;
    decltype(&ostreldesk_video_encoder_encode) encode;
    decltype(&ostreldesk_video_encoder_destroy) encoderDestroy;
    decltype(&ostreldesk_frame_free) frameFree;
    decltype(&ostreldesk_bytes_free) bytesFree;
};

template <typename T>
void bind(HMODULE library, T &slot, const char *name)
{
    slot = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(library, name)));
    if (!slot)
        throw std::runtime_error(std::string("missing ") + name);
}

Core loadCore()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    // The + 1 keeps the separator: C:\b\bench.exe becomes C:\b\ostreldesk_core.dll. With no
    // separator, npos + 1 wraps to 0 and leaves the bare DLL name.
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"ostreldesk_core.dll";
    HMODULE library = LoadLibraryW(path.c_str());
    if (!library)
        throw std::runtime_error("cannot load ostreldesk_core.dll");
    Core c{};
    bind(library, c.capture, "ostreldesk_capture_rgba_display");
    bind(library, c.captureEncode, "ostreldesk_capture_encode_display");
    bind(library, c.encoderCreate, "ostreldesk_video_encoder_create");
    bind(library, c.encode, "ostreldesk_video_encoder_encode");
    bind(library, c.encoderDestroy, "ostreldesk_video_encoder_destroy");
    bind(library, c.frameFree, "ostreldesk_frame_free");
    bind(library, c.bytesFree, "ostreldesk_bytes_free");
    // The library stays loaded, because the returned pointers lead into it for the rest of the
    // run.
    return c;
}

// Kernel plus user time of every thread, so the animator's drawing and the message pumping count
// too.
double processCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // A FILETIME holds 100 ns ticks in two 32-bit halves; 25,000,000 ticks give 2.5 s.
    const auto seconds = [](const FILETIME &t) {
        return double((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

void fill(HDC dc, int x, int y, int w, int h, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    // FillRect leaves out the right and bottom edges, so x + w and y + h paint exactly w by h
    // pixels.
    const RECT rect{x, y, x + w, y + h};
    FillRect(dc, &rect, brush);
    // The animator calls this twice every 8 ms; a brush left undeleted each time would soon use up
    // the process's GDI handles.
    DeleteObject(brush);
}

// The Linux benchmark's scene.
void paintScene(HDC dc, int width, int height)
{
    fill(dc, 0, 0, width, height, RGB(200, 200, 200));
    fill(dc, 0, 0, width, 36, RGB(40, 44, 52));
    fill(dc, 0, 36, 300, height - 36, RGB(230, 232, 236));
    fill(dc, 320, 60, 1560, 980, RGB(255, 255, 255));
    for (int line = 0; line < 50; ++line)
        fill(dc, 340, 80 + line * 18, 300 + (line * 181) % 1100, 3, RGB(30, 30, 30));
}

LRESULT CALLBACK sceneProcedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        // BeginPaint validates the dirty region. Without it WM_PAINT would keep coming back and
        // pumpMessages would never run dry.
        HDC dc = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        paintScene(dc, client.right, client.bottom);
        EndPaint(window, &paint);
        return 0;
    }
    // paintScene covers the whole client area, so there is nothing to erase first.
    if (message == WM_ERASEBKGND)
        return 1;
    return DefWindowProcW(window, message, w, l);
}

// Empties the queue without blocking. Windows queues messages per thread, so this must run on the
// thread that created the window.
void pumpMessages()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // At least 30 frames: "12" gives 30, and so does text that atoi reads as 0.
    const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 600;
    constexpr int width = 1920, height = 1080;
    constexpr std::uint32_t bitrate = 24000000;
    try {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = sceneProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"OstrelDeskBenchScene";
        RegisterClassW(&windowClass);
        // A popup has no border or caption, so the client area is the full 1920x1080 from the
        // origin, and topmost keeps it above ordinary windows.
        HWND scene = CreateWindowExW(WS_EX_TOPMOST, windowClass.lpszClassName, L"scene",
                                     WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr, nullptr,
                                     windowClass.hInstance, nullptr);
        if (!scene)
            throw std::runtime_error("cannot open the scene window");
        // Sends WM_PAINT straight to the procedure, so the scene is drawn before the animator
        // starts.
        UpdateWindow(scene);
        pumpMessages();

        // The moving region: a 480x270 block that crosses the screen, repainted every 8 ms.
        std::atomic<bool> animate{true};
        std::thread animator([&] {
            HDC dc = GetDC(scene);
            for (int step = 0; animate; ++step) {
                // x stays within 320..1319 and y within 300..799, so the block ends by 1799 and
                // 1069, on screen. At step 143 x wraps from 1314 back to 321.
                const int x = 320 + (step * 7) % 1000, y = 300 + (step * 3) % 500;
                fill(dc, x, y, 480, 270, RGB(std::uint8_t(step * 5), 120, std::uint8_t(255 - step * 3)));
                // Paints panel white over the seven columns the block has just left.
                fill(dc, x - 7, y - 3, 7, 270, RGB(255, 255, 255));
                // GDI batches calls per thread; flushing hands this step's drawing over before the
                // sleep.
                GdiFlush();
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
            }
            // A window DC must be released by the thread that got it.
            ReleaseDC(scene, dc);
        });

        const Core core = loadCore();
        double mbits = 0;
        const auto runPath = [&](bool onePass) {
            const std::int64_t encoder = core.encoderCreate(width, height, 60, bitrate);
            if (!encoder)
                throw std::runtime_error("encoder unavailable");
            std::size_t bytes = 0;
            const auto step = [&](bool measured) {
                const auto t0 = Clock::now();
                _OstrelBytesNative unit{};
                captureAndEncode(core, encoder, onePass, unit);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (measured)
                    bytes += std::size_t(unit.length);
                // The core allocated the unit, so the core frees it, after its length has been
                // read.
                core.bytesFree(&unit);
                // Outside the timed part, so it doesn't touch p50 and p99, though it does count in
                // fps and processor time.
                pumpMessages();
                return ms;
            };
            const CapturePathRun run = measureCapturePath(frames, step, processCpuSeconds);
            // The stream's rate if played at 60 fps, whatever speed was measured: 30,000,000 bytes
            // over 600 frames give 24 Mbit/s.
            if (onePass)
                mbits = double(bytes) * 8 * 60 / frames / 1e6;
            core.encoderDestroy(encoder);
            return run;
        };
        const CapturePathRun ours = runPath(true);
        const CapturePathRun twoStep = runPath(false);
        // The animator must finish before the window goes, since it draws through that window's
        // DC.
        animate = false;
        animator.join();
        DestroyWindow(scene);

        std::printf("capture+convert+encode 1920x1080 on Windows (GDI under Wine), %d frames, %.1f Mbit/s at 60 fps\n",
                    frames, mbits);
        printCapturePaths(ours, twoStep);
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
