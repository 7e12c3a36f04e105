// Screen capture and change tracking on Windows: each monitor through Desktop Duplication where it
// works and GDI where it does not (capture_method.h decides), with one state per monitor that
// both the capture and the change questions share.
#include "capture_dxgi.h"
#include "capture_gdi.h"
#include "capture_method.h"
#include "monitors_windows.h"
#include "screen_picture.h"
#include "services.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::native {
namespace {

// How long a new duplication may take to hand its first image before the capture answers that
// there is no picture now (the next call picks the image up).
constexpr unsigned kFirstImageWaitMs = 100;

// One monitor, as long as its place on the virtual desktop stays the same. Guarded by `mutex`.
struct MonitorState {
    std::mutex mutex;
    MonitorInfo info;
    CaptureMethodChooser chooser;
    std::unique_ptr<DxgiCapture> dxgi;
    std::unique_ptr<GdiCapture> gdi;
    bool capturedSinceTracking = false;
    std::vector<std::uint8_t> scaled; // scaled picture, grown once per size
};

class WindowsScreen final : public ScreenCapturer, public ChangeTracker {
public:
    std::uint32_t displayCount() override
    {
        DpiAwareScope dpi;
        return std::uint32_t(queryMonitors().size());
    }

    std::int32_t capture(std::uint32_t display, std::uint32_t largestWidth,
                         _OstrelFrameNative &frame) override
    {
        return withPicture(display, largestWidth, nullptr,
                           [&](const ScreenPixels &pixels) { return deliverRgba(pixels, frame); });
    }

    std::int32_t captureI420(std::uint32_t display, std::uint32_t largestWidth, I420Sink &sink,
                             int &width, int &height) override
    {
        const I420Planes *planes = nullptr;
        return withPicture(
            display, largestWidth,
            [&](int w, int h) {
                width = w;
                height = h;
                planes = sink.planesFor(w, h);
                return planes != nullptr;
            },
            [&](const ScreenPixels &pixels) { return deliverI420(pixels, *planes); });
    }

    std::int32_t changedArea(std::uint32_t display, _OstrelRectNative &area) override
    {
        DpiAwareScope dpi;
        MonitorInfo monitor;
        if (const std::int32_t status = findMonitor(display, monitor))
            return status;
        {
            std::lock_guard lock(m_mutex);
            m_tracking = true;
        }
        const std::shared_ptr<MonitorState> state = stateFor(monitor);
        std::lock_guard lock(state->mutex);
        const _OstrelRectNative whole{0, 0, std::uint32_t(state->info.width()),
                                      std::uint32_t(state->info.height())};
        area = whole;
        if (!state->capturedSinceTracking)
            return OSTRELDESK_STATUS_OK;
        if (state->dxgi) {
            // A failing duplication counts as a change: the capture that follows finds out why.
            if (SUCCEEDED(state->dxgi->update(0)))
                state->dxgi->changedSinceRead(area);
            return OSTRELDESK_STATUS_OK;
        }
        if (state->gdi)
            return state->gdi->changedSinceCapture(state->info.rect, area);
        return OSTRELDESK_STATUS_OK;
    }

private:
    using Accept = std::function<bool(int, int)>;
    using Deliver = std::function<std::int32_t(const ScreenPixels &)>;

    // Reads monitor `display`, scales it to at most `largestWidth` and hands it to `deliver`
    // while the monitor's state still holds the pixels. `accept`, when given, sees the final size
    // first and may refuse it (OSTRELDESK_STATUS_SIZE_MISMATCH).
    std::int32_t withPicture(std::uint32_t display, std::uint32_t largestWidth,
                             const Accept &accept, const Deliver &deliver)
    {
        if (largestWidth == 0)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        DpiAwareScope dpi;
        MonitorInfo monitor;
        if (const std::int32_t status = findMonitor(display, monitor))
            return status;
        int width = 0, height = 0;
        deliveredSize(monitor.width(), monitor.height(), largestWidth, width, height);
        if (accept && !accept(width, height))
            return OSTRELDESK_STATUS_SIZE_MISMATCH;

        const std::shared_ptr<MonitorState> state = stateFor(monitor);
        std::lock_guard lock(state->mutex);
        ScreenPixels pixels;
        if (const std::int32_t status = read(*state, pixels))
            return status;
        {
            std::lock_guard trackingLock(m_mutex);
            if (m_tracking)
                state->capturedSinceTracking = true;
        }
        ScreenPixels scaled;
        if (!scaleScreen(pixels, width, height, state->scaled, scaled))
            return OSTRELDESK_STATUS_SYSTEM_FAILURE;
        return deliver(scaled);
    }

    // The monitor's pixels, by the method its chooser names; falls back to GDI within the call
    // when duplication turns out unavailable.
    std::int32_t read(MonitorState &state, ScreenPixels &out)
    {
        const auto now = CaptureMethodChooser::Clock::now();
        if (state.chooser.method(now) == CaptureMethod::duplication) {
            if (state.chooser.recreateDuplication())
                state.dxgi.reset();
            CaptureStep step = CaptureStep::useGdi;
            if (!state.dxgi) {
                std::int32_t result = 0;
                bool rotated = false;
                state.dxgi = DxgiCapture::create(state.info.handle, result, rotated);
                if (rotated)
                    state.chooser.outputRotated();
                else if (!state.dxgi)
                    step = state.chooser.duplicationUnavailable(result, now);
            }
            if (state.dxgi) {
                std::int32_t result =
                    state.dxgi->update(state.dxgi->hasPicture() ? 0 : kFirstImageWaitMs);
                if (SUCCEEDED(result) && !state.dxgi->hasPicture())
                    return OSTRELDESK_STATUS_NO_FRAME;
                if (SUCCEEDED(result))
                    result = state.dxgi->read(out);
                if (SUCCEEDED(result)) {
                    state.chooser.frameTaken();
                    // GDI's last picture is older than this one: comparing with it could miss a
                    // change that came and went.
                    state.gdi.reset();
                    return OSTRELDESK_STATUS_OK;
                }
                step = state.chooser.frameFailed(result, now);
            }
            state.dxgi.reset();
            if (step != CaptureStep::useGdi)
                return OSTRELDESK_STATUS_NO_FRAME;
        }
        const RECT &rect = state.info.rect;
        if (!state.gdi) {
            state.gdi = GdiCapture::create(state.info.width(), state.info.height());
            if (!state.gdi)
                return OSTRELDESK_STATUS_SYSTEM_FAILURE;
        }
        return state.gdi->capture(rect, out);
    }

    // The state of `monitor`; a new one when the monitor is new or has moved or changed size,
    // which makes it count as changed all over.
    std::shared_ptr<MonitorState> stateFor(const MonitorInfo &monitor)
    {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<MonitorState> &state = m_states[monitor.device];
        if (!state || !EqualRect(&state->info.rect, &monitor.rect) ||
            state->info.handle != monitor.handle) {
            state = std::make_shared<MonitorState>();
            state->info = monitor;
        }
        return state;
    }

    std::mutex m_mutex; // guards m_states and m_tracking
    std::map<std::wstring, std::shared_ptr<MonitorState>> m_states;
    bool m_tracking = false;
};

WindowsScreen &screen()
{
    static auto *instance = new WindowsScreen; // outlives late calls at exit
    return *instance;
}

} // namespace

ScreenCapturer &windowsScreenCapturer()
{
    return screen();
}

ChangeTracker &windowsChangeTracker()
{
    return screen();
}

} // namespace ostrel::native
