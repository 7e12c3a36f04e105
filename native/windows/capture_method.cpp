#include "capture_method.h"

namespace ostrel::native {

CaptureMethod CaptureMethodChooser::method(Clock::time_point now) const
{
    if (m_gdiForGood || (m_gdiForNow && now < m_retryAt))
        return CaptureMethod::gdi;
    return CaptureMethod::duplication;
}

void CaptureMethodChooser::gdiUntilRetry(Clock::time_point now)
{
    m_gdiForNow = true;
    m_retryAt = now + kRetryDuplication;
    m_recreate = true;
    m_failures = 0;
}

CaptureStep CaptureMethodChooser::duplicationUnavailable(std::int32_t result,
                                                         Clock::time_point now)
{
    m_recreate = true;
    switch (result) {
    case hresult::kNotImplemented: // no duplication in this system at all (Wine)
    case hresult::kUnsupported:    // the driver or the session type does not offer it
    case hresult::kNoInterface:    // a system older than duplication
    case hresult::kNotFound:       // the monitor is on no adapter that D3D can open
        m_gdiForGood = true;
        return CaptureStep::useGdi;
    case hresult::kAccessDenied:
    case hresult::kDxgiAccessDenied:
        // The secure desktop (lock screen, elevation prompt) is showing: GDI cannot read it
        // either. Nothing to show until it goes; duplication is tried again on the next call.
        return CaptureStep::noFrame;
    default:
        // Too many duplications at once, a full-screen program owning the output, a remote
        // session, a device being reset: GDI for now, duplication again later.
        gdiUntilRetry(now);
        return CaptureStep::useGdi;
    }
}

CaptureStep CaptureMethodChooser::frameFailed(std::int32_t result, Clock::time_point now)
{
    if (result == hresult::kWaitTimeout) {
        m_failures = 0;
        return CaptureStep::keepPicture;
    }
    m_recreate = true;
    if (result == hresult::kAccessLost) {
        // A desktop switch or a mode change: expected, and answered with no picture until the new
        // duplication gives one, however often it happens.
        m_failures = 0;
        return CaptureStep::noFrame;
    }
    if (++m_failures >= kFailuresBeforeGdi) {
        gdiUntilRetry(now);
        return CaptureStep::useGdi;
    }
    return CaptureStep::noFrame;
}

void CaptureMethodChooser::frameTaken()
{
    m_failures = 0;
    m_recreate = false;
    m_gdiForNow = false;
}

} // namespace ostrel::native
