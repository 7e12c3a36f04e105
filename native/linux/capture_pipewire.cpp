// Screen capture from the compositor's screen-cast streams (remote_desktop_session.h): each
// capture converts the monitor's newest picture, which PipeWire delivered whenever the screen
// changed, so a still desktop costs no copying at all between captures.
#include "remote_desktop_session.h"
#include "screen_picture.h"
#include "services.h"

#include <vector>

namespace ostrel::native {
namespace {

// A monitor's picture at most `largestWidth` wide, in the compositor's byte order: the picture
// itself, or scaled into memory of the calling thread's (grown once per size, reused afterwards).
bool fitted(const ScreenPixels &picture, std::uint32_t largestWidth, ScreenPixels &out)
{
    thread_local std::vector<std::uint8_t> scratch;
    int width = 0, height = 0;
    deliveredSize(picture.width, picture.height, largestWidth, width, height);
    return scaleScreen(picture, width, height, scratch, out);
}

class PipeWireScreenCapturer final : public ScreenCapturer, public ChangeTracker {
public:
    std::uint32_t displayCount() override
    {
        std::shared_ptr<RemoteDesktopSession> session;
        if (RemoteDesktopSession::acquire(session) != OSTRELDESK_STATUS_OK)
            return 0;
        return std::uint32_t(session->monitors().size());
    }

    std::int32_t access() override
    {
        std::shared_ptr<RemoteDesktopSession> session;
        return RemoteDesktopSession::acquire(session);
    }

    std::int32_t capture(std::uint32_t display, std::uint32_t largestWidth,
                         _OstrelFrameNative &frame) override
    {
        if (largestWidth == 0)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        return session->withPicture(display, [&](const ScreenPixels &picture) {
            ScreenPixels source;
            if (!fitted(picture, largestWidth, source))
                return std::int32_t(OSTRELDESK_STATUS_SYSTEM_FAILURE);
            return deliverRgba(source, frame);
        });
    }

    std::int32_t captureI420(std::uint32_t display, std::uint32_t largestWidth, I420Sink &sink,
                             int &width, int &height) override
    {
        if (largestWidth == 0)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        return session->withPicture(display, [&](const ScreenPixels &picture) {
            // The size is known before scaling: a refused size costs no pixel work.
            deliveredSize(picture.width, picture.height, largestWidth, width, height);
            const I420Planes *planes = sink.planesFor(width, height);
            if (!planes)
                return std::int32_t(OSTRELDESK_STATUS_SIZE_MISMATCH);
            ScreenPixels source;
            if (!fitted(picture, largestWidth, source))
                return std::int32_t(OSTRELDESK_STATUS_SYSTEM_FAILURE);
            return deliverI420(source, *planes);
        });
    }

    std::int32_t changedArea(std::uint32_t display, _OstrelRectNative &area) override
    {
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        return session->changedArea(display, area);
    }

    std::int32_t changeDescriptor(std::uint32_t display, std::int32_t &descriptor) override
    {
        descriptor = -1;
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        return session->changeDescriptor(display, descriptor);
    }
};

PipeWireScreenCapturer &instance()
{
    static PipeWireScreenCapturer capturer;
    return capturer;
}

} // namespace

ScreenCapturer &pipeWireScreenCapturer() { return instance(); }
ChangeTracker &pipeWireChangeTracker() { return instance(); }

} // namespace ostrel::native
