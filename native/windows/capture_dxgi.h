// One monitor read through DXGI Desktop Duplication: the system hands each new desktop image
// with the rectangles that changed and the pointer apart. Images are copied on the graphics
// device into a texture of our own as they come, so the changed area can be asked for without
// reading pixels, and a capture reads only the newest image; the pointer is drawn into it.
//
// Not thread-safe: owned by one monitor's state and used under its lock. Every failure is an
// HRESULT for CaptureMethodChooser to judge.
#pragma once

#include "ostreldesk_core.h"
#include "pointer_shape.h"
#include "screen_picture.h"

#include <d3d11.h>
#include <dxgi1_2.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::native {

class DxgiCapture {
public:
    // Duplicates the output that shows `monitor`; null with the failing HRESULT in `result`, and
    // `rotated` set when the output is turned (its texture would not be upright).
    static std::unique_ptr<DxgiCapture> create(HMONITOR monitor, std::int32_t &result,
                                               bool &rotated);
    ~DxgiCapture();
    DxgiCapture(const DxgiCapture &) = delete;
    DxgiCapture &operator=(const DxgiCapture &) = delete;

    // Takes the images the system has queued, waiting up to `timeoutMs` for the first one. S_OK
    // when there was none as well; a failure means this duplication is done.
    std::int32_t update(unsigned timeoutMs);
    bool hasPicture() const { return m_haveImage; }
    // The newest image with the pointer drawn in, B, G, R, pad; valid until the next call. The
    // changes noted so far count as captured.
    std::int32_t read(ScreenPixels &out);
    // The bounding box of the changes since the last read, in the monitor's pixels.
    void changedSinceRead(_OstrelRectNative &area) const;

private:
    DxgiCapture() = default;
    std::int32_t takeFrame(const DXGI_OUTDUPL_FRAME_INFO &info, IDXGIResource *resource);
    void noteChange(const RECT &rect);
    RECT pointerRect() const;

    Microsoft::WRL::ComPtr<ID3D11Device> m_device;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> m_context;
    Microsoft::WRL::ComPtr<IDXGIOutputDuplication> m_duplication;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> m_current; // newest image, on the device
    Microsoft::WRL::ComPtr<ID3D11Texture2D> m_staging; // where the processor reads it
    int m_width = 0;
    int m_height = 0;
    bool m_haveImage = false;
    bool m_frameHeld = false;
    std::vector<std::uint8_t> m_picture;  // the image with the pointer, B, G, R, pad
    std::vector<std::uint8_t> m_metadata; // move and dirty rectangles of one frame
    RECT m_changed{};                     // since the last read; empty when left >= right
    PointerShape m_pointer;
    POINT m_pointerPosition{};
    bool m_pointerVisible = false;
};

} // namespace ostrel::native
