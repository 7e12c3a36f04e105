/*
 * Keeps a copy of one monitor's newest desktop image on the graphics device and a bounding box of
 * what changed, both fed by DXGI Desktop Duplication. create sets up the duplication, update pulls
 * queued frames through takeFrame, and read fetches the image, draws the pointer and empties the
 * box. read needs the textures takeFrame makes, so an update that stored an image has to come
 * first.
 */
#include "capture_dxgi.h"

#include "capture_method.h"

#include <algorithm>
#include <cstring>

using Microsoft::WRL::ComPtr;

namespace ostrel::native {
namespace {

// The decisions are made over plain values; they must be the SDK's.
static_assert(hresult::kNotImplemented == E_NOTIMPL);
static_assert(hresult::kNoInterface == E_NOINTERFACE);
static_assert(hresult::kAccessDenied == E_ACCESSDENIED);
static_assert(hresult::kOutOfMemory == E_OUTOFMEMORY);
static_assert(hresult::kInvalidCall == DXGI_ERROR_INVALID_CALL);
static_assert(hresult::kNotFound == DXGI_ERROR_NOT_FOUND);
static_assert(hresult::kUnsupported == DXGI_ERROR_UNSUPPORTED);
static_assert(hresult::kDeviceRemoved == DXGI_ERROR_DEVICE_REMOVED);
static_assert(hresult::kDeviceReset == DXGI_ERROR_DEVICE_RESET);
static_assert(hresult::kNotCurrentlyAvailable == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE);
static_assert(hresult::kAccessLost == DXGI_ERROR_ACCESS_LOST);
static_assert(hresult::kWaitTimeout == DXGI_ERROR_WAIT_TIMEOUT);
static_assert(hresult::kSessionDisconnected == DXGI_ERROR_SESSION_DISCONNECTED);
static_assert(hresult::kDxgiAccessDenied == DXGI_ERROR_ACCESS_DENIED);
static_assert(std::uint32_t(PointerShapeType::monochrome) ==
              DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME);
static_assert(std::uint32_t(PointerShapeType::color) == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR);
static_assert(std::uint32_t(PointerShapeType::maskedColor) ==
              DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR);

// The adapter and output that show `monitor`.
HRESULT findOutput(HMONITOR monitor, ComPtr<IDXGIAdapter1> &adapter, ComPtr<IDXGIOutput> &output)
{
    ComPtr<IDXGIFactory1> factory;
    HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1),
                                    reinterpret_cast<void **>(factory.GetAddressOf()));
    if (FAILED(hr))
        return hr;
    for (UINT a = 0; factory->EnumAdapters1(a, adapter.ReleaseAndGetAddressOf()) == S_OK; ++a) {
        for (UINT o = 0; adapter->EnumOutputs(o, output.ReleaseAndGetAddressOf()) == S_OK; ++o) {
            DXGI_OUTPUT_DESC desc{};
            if (SUCCEEDED(output->GetDesc(&desc)) && desc.Monitor == monitor)
                return S_OK;
        }
    }
    return DXGI_ERROR_NOT_FOUND;
}

// Grows `into` to the bounding box of both rectangles, which may cover area neither has: {0, 0,
// 10, 10} with {50, 60, 70, 80} gives {0, 0, 70, 80}.
void unite(RECT &into, const RECT &rect)
{
    if (rect.left >= rect.right || rect.top >= rect.bottom)
        return;
    // An empty box is replaced, not widened: starting from {0, 0, 0, 0}, the minimum would
    // otherwise drag the box to the monitor's origin.
    if (into.left >= into.right || into.top >= into.bottom) {
        into = rect;
        return;
    }
    into.left = std::min(into.left, rect.left);
    into.top = std::min(into.top, rect.top);
    into.right = std::max(into.right, rect.right);
    into.bottom = std::max(into.bottom, rect.bottom);
}

} // namespace

std::unique_ptr<DxgiCapture> DxgiCapture::create(HMONITOR monitor, std::int32_t &result,
                                                 bool &rotated)
{
    rotated = false;
    std::unique_ptr<DxgiCapture> capture(new DxgiCapture);
    ComPtr<IDXGIAdapter1> adapter;
    ComPtr<IDXGIOutput> output;
    HRESULT hr = findOutput(monitor, adapter, output);
    // With an explicit adapter Direct3D accepts only the UNKNOWN driver type. Each later step runs
    // only if the one before succeeded, so hr ends up as the first failure.
    if (SUCCEEDED(hr)) {
        // The device must live on the adapter that drives the output.
        hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                               D3D11_SDK_VERSION, &capture->m_device, nullptr,
                               &capture->m_context);
    }
    ComPtr<IDXGIOutput1> output1;
    if (SUCCEEDED(hr))
        hr = output.As(&output1);
    if (SUCCEEDED(hr))
        hr = output1->DuplicateOutput(capture->m_device.Get(), &capture->m_duplication);
    if (FAILED(hr)) {
        result = std::int32_t(hr);
        return nullptr;
    }
    DXGI_OUTDUPL_DESC desc{};
    capture->m_duplication->GetDesc(&desc);
    // A turned output is refused with the code DXGI itself uses for unsupported ones, so `rotated`
    // is what tells the two apart.
    if (desc.Rotation != DXGI_MODE_ROTATION_IDENTITY &&
        desc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED) {
        rotated = true;
        result = std::int32_t(DXGI_ERROR_UNSUPPORTED);
        return nullptr;
    }
    capture->m_width = int(desc.ModeDesc.Width);
    capture->m_height = int(desc.ModeDesc.Height);
    // The first image is the whole desktop.
    capture->m_changed = {0, 0, capture->m_width, capture->m_height};
    result = S_OK;
    return capture;
}

DxgiCapture::~DxgiCapture()
{
    // update releases each frame itself, so one is still held here only if takeFrame was left by
    // an exception, such as a failed vector resize.
    if (m_frameHeld)
        m_duplication->ReleaseFrame();
}

std::int32_t DxgiCapture::update(unsigned timeoutMs)
{
    // A few frames at most: the system coalesces what it cannot hand over in time, so this only
    // drains what queued up since the last call.
    for (int taken = 0; taken < 4; ++taken) {
        DXGI_OUTDUPL_FRAME_INFO info{};
        ComPtr<IDXGIResource> resource;
        if (m_frameHeld) {
            m_duplication->ReleaseFrame();
            m_frameHeld = false;
        }
        // Only the first pass waits: update(16) blocks up to 16 ms for one frame, then takes at
        // most three more that are already there.
        const HRESULT hr =
            m_duplication->AcquireNextFrame(taken == 0 ? timeoutMs : 0, &info, &resource);
        if (hr == DXGI_ERROR_WAIT_TIMEOUT)
            return S_OK;
        if (FAILED(hr))
            return std::int32_t(hr);
        m_frameHeld = true;
        const std::int32_t status = takeFrame(info, resource.Get());
        // Released at once: holding a frame stops the system from composing the next one.
        m_duplication->ReleaseFrame();
        m_frameHeld = false;
        if (FAILED(status))
            return status;
    }
    return S_OK;
}

std::int32_t DxgiCapture::takeFrame(const DXGI_OUTDUPL_FRAME_INFO &info, IDXGIResource *resource)
{
    // A zero time means this frame brings no pointer update. Otherwise the old and new places both
    // count as changed: a visible 32 by 32 pointer going from (100, 100) to (300, 200) turns an
    // empty box into {100, 100, 332, 232}.
    if (info.LastMouseUpdateTime.QuadPart != 0) {
        if (m_pointerVisible)
            noteChange(pointerRect()); // where it was
        m_pointerPosition = info.PointerPosition.Position;
        m_pointerVisible = info.PointerPosition.Visible != FALSE;
        // A size of zero means the shape is the same as before, so the stored one stays in use.
        if (info.PointerShapeBufferSize > 0) {
            m_pointer.bytes.resize(info.PointerShapeBufferSize);
            DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
            UINT size = 0;
            const HRESULT hr = m_duplication->GetFramePointerShape(
                info.PointerShapeBufferSize, m_pointer.bytes.data(), &size, &shape);
            if (FAILED(hr))
                return std::int32_t(hr);
            m_pointer.type = PointerShapeType(shape.Type);
            m_pointer.width = int(shape.Width);
            m_pointer.height = int(shape.Height);
            m_pointer.pitch = int(shape.Pitch);
            m_pointer.bytes.resize(size);
        }
        if (m_pointerVisible)
            noteChange(pointerRect()); // where it is now
    }
    // Only the pointer changed. The frame still holds the whole desktop image, which the first
    // frame of a duplication must give us however it came.
    if (info.LastPresentTime.QuadPart == 0 && m_haveImage)
        return S_OK;

    // Both lists go through the same buffer, so the moves have to be noted before the dirty
    // rectangles overwrite them. The returned size is in bytes: 48 bytes of 24-byte move entries
    // are two moves.
    if (info.TotalMetadataBufferSize > 0) {
        m_metadata.resize(info.TotalMetadataBufferSize);
        UINT size = 0;
        HRESULT hr = m_duplication->GetFrameMoveRects(
            UINT(m_metadata.size()), reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT *>(m_metadata.data()),
            &size);
        if (FAILED(hr))
            return std::int32_t(hr);
        const auto *moves = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT *>(m_metadata.data());
        for (UINT i = 0; i < size / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i)
            noteChange(moves[i].DestinationRect);
        hr = m_duplication->GetFrameDirtyRects(
            UINT(m_metadata.size()), reinterpret_cast<RECT *>(m_metadata.data()), &size);
        if (FAILED(hr))
            return std::int32_t(hr);
        const auto *dirty = reinterpret_cast<const RECT *>(m_metadata.data());
        for (UINT i = 0; i < size / sizeof(RECT); ++i)
            noteChange(dirty[i]);
    } else {
        noteChange({0, 0, m_width, m_height}); // an image without its rectangles
    }

    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = resource->QueryInterface(__uuidof(ID3D11Texture2D),
                                          reinterpret_cast<void **>(texture.GetAddressOf()));
    if (FAILED(hr))
        return std::int32_t(hr);
    // Made on the first image and then kept. CopyResource needs equal size and format, so the
    // texture is checked against the duplicated mode and the four-byte layout that read assumes.
    if (!m_current) {
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        if (int(desc.Width) != m_width || int(desc.Height) != m_height ||
            desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM)
            return std::int32_t(DXGI_ERROR_UNSUPPORTED);
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.SampleDesc = {1, 0};
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = 0;
        desc.MiscFlags = 0;
        hr = m_device->CreateTexture2D(&desc, nullptr, &m_current);
        if (SUCCEEDED(hr)) {
            desc.Usage = D3D11_USAGE_STAGING;
            desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            hr = m_device->CreateTexture2D(&desc, nullptr, &m_staging);
        }
        // m_current doubles as the sign that both textures exist, so it is dropped when the
        // staging one fails; the next image then tries both again.
        if (FAILED(hr)) {
            m_current.Reset();
            return std::int32_t(hr);
        }
    }
    // This has to happen before update releases the frame, after which the desktop texture is no
    // longer ours to read.
    m_context->CopyResource(m_current.Get(), texture.Get());
    m_haveImage = true;
    return S_OK;
}

std::int32_t DxgiCapture::read(ScreenPixels &out)
{
    m_context->CopyResource(m_staging.Get(), m_current.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    const HRESULT hr = m_context->Map(m_staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr))
        return std::int32_t(hr);
    const std::size_t rowBytes = std::size_t(m_width) * 4;
    m_picture.resize(rowBytes * std::size_t(m_height)); // grown once, reused afterwards
    // Rows are copied one by one because RowPitch may exceed the picture's row: 1366 pixels take
    // 5464 bytes, and the device may pad beyond that.
    for (int y = 0; y < m_height; ++y)
        std::memcpy(m_picture.data() + rowBytes * y,
                    static_cast<const std::uint8_t *>(mapped.pData) + std::size_t(mapped.RowPitch) * y,
                    rowBytes);
    m_context->Unmap(m_staging.Get(), 0);
    // The pointer goes into m_picture only. m_current stays without it, so a later read can draw
    // it elsewhere without leaving a trace of the old one.
    if (m_pointerVisible)
        drawPointer(m_pointer, m_pointerPosition.x, m_pointerPosition.y, m_picture.data(),
                    int(rowBytes), m_width, m_height);
    // Cleared only once the pixels are in hand; a failed Map returns earlier and keeps the changes
    // for the next read.
    m_changed = {};
    out = {m_picture.data(), int(rowBytes), m_width, m_height, true};
    return S_OK;
}

void DxgiCapture::changedSinceRead(_OstrelRectNative &area) const
{
    area = {};
    // A pointer partly off the monitor makes the box stick out. At x = -5 with width 32 it spans
    // -5 to 27, which is cut to 0 to 27, width 27.
    const RECT clipped{std::max<LONG>(m_changed.left, 0), std::max<LONG>(m_changed.top, 0),
                       std::min<LONG>(m_changed.right, m_width),
                       std::min<LONG>(m_changed.bottom, m_height)};
    if (clipped.left >= clipped.right || clipped.top >= clipped.bottom)
        return;
    area.x = clipped.left;
    area.y = clipped.top;
    area.width = std::uint32_t(clipped.right - clipped.left);
    area.height = std::uint32_t(clipped.bottom - clipped.top);
}

void DxgiCapture::noteChange(const RECT &rect)
{
    unite(m_changed, rect);
}

// DXGI gives the position of the shape's top-left corner, so no hot spot is subtracted. A
// monochrome shape stacks its two masks, making the stored height twice the visible one, hence
// pointerHeight.
RECT DxgiCapture::pointerRect() const
{
    return {m_pointerPosition.x, m_pointerPosition.y, m_pointerPosition.x + m_pointer.width,
            m_pointerPosition.y + pointerHeight(m_pointer)};
}

} // namespace ostrel::native
