// Screen capture from the compositor's screen-cast streams (remote_desktop_session.h): each
// capture converts the monitor's newest picture, which PipeWire delivered whenever the screen
// changed, so a still desktop costs no copying at all between captures.
#include "buffer_pool.h"
#include "remote_desktop_session.h"
#include "services.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <cmath>
#include <vector>

namespace ostrel::native {
namespace {

// The size of a picture at most `largestWidth` wide: scaled down keeping the aspect, to an even
// height as on X11 (the encoder codes 4:2:0).
void fittedSize(int width, int height, std::uint32_t largestWidth, int &outWidth, int &outHeight)
{
    if (std::uint32_t(width) <= largestWidth) {
        outWidth = width;
        outHeight = height;
        return;
    }
    outWidth = int(largestWidth);
    outHeight = std::max(2, 2 * int(std::lround(double(height) * outWidth / double(width) / 2.0)));
}

// The picture at most `largestWidth` wide (scaled down bilinearly), still in the compositor's
// byte order.
std::int32_t fitted(const StreamPicture &picture, std::uint32_t largestWidth, StreamPicture &out)
{
    out = picture;
    if (std::uint32_t(picture.width) <= largestWidth)
        return OSTRELDESK_STATUS_OK;
    thread_local std::vector<std::uint8_t> scaled; // grown once per size, reused afterwards
    fittedSize(picture.width, picture.height, largestWidth, out.width, out.height);
    scaled.resize(std::size_t(out.width) * out.height * 4);
    if (libyuv::ARGBScale(picture.pixels, picture.stride, picture.width, picture.height,
                          scaled.data(), out.width * 4, out.width, out.height,
                          libyuv::kFilterBilinear) != 0)
        return OSTRELDESK_STATUS_SYSTEM_FAILURE;
    out.pixels = scaled.data();
    out.stride = out.width * 4;
    return OSTRELDESK_STATUS_OK;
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

    std::int32_t capture(std::uint32_t display, std::uint32_t largestWidth,
                         _OstrelFrameNative &frame) override
    {
        if (largestWidth == 0)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        return session->withPicture(display, [&](const StreamPicture &picture) {
            StreamPicture source;
            if (const std::int32_t status = fitted(picture, largestWidth, source))
                return status;
            const std::size_t length = std::size_t(source.width) * source.height * 4;
            std::uint8_t *pixels = takeBuffer(length);
            if (!pixels)
                return std::int32_t(OSTRELDESK_STATUS_OUT_OF_MEMORY);
            // Into R, G, B, 255: the pad byte of an "x" format is not necessarily opaque.
            for (int y = 0; y < source.height; ++y) {
                const std::uint8_t *in = source.pixels + std::size_t(y) * source.stride;
                std::uint8_t *out = pixels + std::size_t(y) * source.width * 4;
                for (int x = 0; x < source.width; ++x, in += 4, out += 4) {
                    out[0] = source.bgrx ? in[2] : in[0];
                    out[1] = in[1];
                    out[2] = source.bgrx ? in[0] : in[2];
                    out[3] = 255;
                }
            }
            frame.data = pixels;
            frame.length = std::int64_t(length);
            frame.width = std::uint32_t(source.width);
            frame.height = std::uint32_t(source.height);
            return std::int32_t(OSTRELDESK_STATUS_OK);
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
        return session->withPicture(display, [&](const StreamPicture &picture) {
            StreamPicture source;
            // The size is known before scaling: a refused size costs no pixel work.
            fittedSize(picture.width, picture.height, largestWidth, width, height);
            const I420Planes *planes = sink.planesFor(width, height);
            if (!planes)
                return std::int32_t(OSTRELDESK_STATUS_SIZE_MISMATCH);
            if (const std::int32_t status = fitted(picture, largestWidth, source))
                return status;
            // libyuv's "ARGB" is B, G, R, A in memory, its "ABGR" R, G, B, A.
            const auto convert = source.bgrx ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
            if (convert(source.pixels, source.stride, planes->y, planes->strideY, planes->u,
                        planes->strideU, planes->v, planes->strideV, source.width, source.height) != 0)
                return std::int32_t(OSTRELDESK_STATUS_SYSTEM_FAILURE);
            return std::int32_t(OSTRELDESK_STATUS_OK);
        });
    }

    std::int32_t changedArea(std::uint32_t display, _OstrelRectNative &area) override
    {
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        return session->changedArea(display, area);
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
