// How one monitor is captured: Desktop Duplication while it works, GDI where it cannot (remote
// sessions, some drivers, Wine), and what a failure of either means for the caller right now.
//
// Pure decisions over HRESULT values and a clock, with no Windows call of their own, so that they
// are tested where duplication never works. Not thread-safe: one per monitor, used under its lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostrel::native {

// The HRESULTs the decisions tell apart (values as the Windows SDK defines them; capture_dxgi.cpp
// checks them against the SDK's own names).
namespace hresult {
inline constexpr std::int32_t kNotImplemented = std::int32_t(0x80004001);    // E_NOTIMPL
inline constexpr std::int32_t kNoInterface = std::int32_t(0x80004002);       // E_NOINTERFACE
inline constexpr std::int32_t kAccessDenied = std::int32_t(0x80070005);      // E_ACCESSDENIED
inline constexpr std::int32_t kOutOfMemory = std::int32_t(0x8007000E);       // E_OUTOFMEMORY
inline constexpr std::int32_t kInvalidCall = std::int32_t(0x887A0001);       // DXGI_ERROR_INVALID_CALL
inline constexpr std::int32_t kNotFound = std::int32_t(0x887A0002);          // DXGI_ERROR_NOT_FOUND
inline constexpr std::int32_t kUnsupported = std::int32_t(0x887A0004);       // DXGI_ERROR_UNSUPPORTED
inline constexpr std::int32_t kDeviceRemoved = std::int32_t(0x887A0005);     // DXGI_ERROR_DEVICE_REMOVED
inline constexpr std::int32_t kDeviceReset = std::int32_t(0x887A0007);       // DXGI_ERROR_DEVICE_RESET
inline constexpr std::int32_t kNotCurrentlyAvailable = std::int32_t(0x887A0022); // ..._NOT_CURRENTLY_AVAILABLE
inline constexpr std::int32_t kAccessLost = std::int32_t(0x887A0026);        // DXGI_ERROR_ACCESS_LOST
inline constexpr std::int32_t kWaitTimeout = std::int32_t(0x887A0027);       // DXGI_ERROR_WAIT_TIMEOUT
inline constexpr std::int32_t kSessionDisconnected = std::int32_t(0x887A0028); // ..._SESSION_DISCONNECTED
inline constexpr std::int32_t kDxgiAccessDenied = std::int32_t(0x887A002B);  // DXGI_ERROR_ACCESS_DENIED
} // namespace hresult

enum class CaptureMethod { duplication, gdi };

// What the capture that met a failure does now.
enum class CaptureStep {
    keepPicture, // nothing new on the screen: the last picture is still right
    noFrame,     // no picture now (OSTRELDESK_STATUS_NO_FRAME); duplication is made anew next time
    useGdi,      // read this picture through GDI instead
};

class CaptureMethodChooser {
public:
    using Clock = std::chrono::steady_clock;
    // A duplication that is only unavailable for now is tried again after this long; meanwhile GDI.
    static constexpr std::chrono::seconds kRetryDuplication{5};
    // Consecutive failed frames of a duplication that was working before GDI takes over.
    static constexpr int kFailuresBeforeGdi = 3;

    // The method for a capture at `now`.
    CaptureMethod method(Clock::time_point now) const;
    // Whether the duplication (and its device) must be made anew before the next use.
    bool recreateDuplication() const { return m_recreate; }

    // Creating the device or the duplication failed with `result`.
    CaptureStep duplicationUnavailable(std::int32_t result, Clock::time_point now);
    // Taking a frame from a working duplication failed with `result`.
    CaptureStep frameFailed(std::int32_t result, Clock::time_point now);
    // The output is rotated: its duplicated texture is not upright, GDI's picture is.
    void outputRotated() { m_gdiForGood = true; }
    // A frame came (or none was due): the duplication works.
    void frameTaken();

private:
    void gdiUntilRetry(Clock::time_point now);

    bool m_gdiForGood = false;
    bool m_gdiForNow = false;
    Clock::time_point m_retryAt{};
    bool m_recreate = false;
    int m_failures = 0;
};

} // namespace ostrel::native
