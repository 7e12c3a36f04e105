/*
 * Wraps one native encoder handle of the core: creation chooses the capped or the plain bit-rate
 * call, encoding and keyframe requests pass the handle on, and disposal gives it back once.
 */
#include "core/video_encoder.h"

#include "core/native_desktop_core.h"

namespace ostrel {

std::unique_ptr<VideoEncoder> VideoEncoder::create(NativeDesktopCore &core, int width, int height,
                                                   std::uint32_t bitrate, std::uint32_t quality)
{
    // Checked before the casts below, where a negative size would wrap to a huge unsigned one.
    if (width <= 0 || height <= 0)
        return nullptr;
    const std::int64_t handle =
        quality > 0 && core.canCreateCappedEncoder()
            ? core.videoEncoderCreateCapped(std::uint32_t(width), std::uint32_t(height), kNativeFrameRate, bitrate,
                                            quality)
            : core.videoEncoderCreate(std::uint32_t(width), std::uint32_t(height), kNativeFrameRate, bitrate);
    if (handle == 0)
        return nullptr;
    return std::unique_ptr<VideoEncoder>(new VideoEncoder(core, handle));
}

VideoEncoder::~VideoEncoder()
{
    dispose();
}

QByteArray VideoEncoder::encode(const QByteArray &rgba)
{
    return m_core.videoEncoderEncode(m_handle, rgba);
}

void VideoEncoder::requestKeyframe()
{
    m_core.videoEncoderRequestKeyframe(m_handle);
}

void VideoEncoder::dispose()
{
    if (m_handle == 0)
        return;
    // The handle becomes 0 before the native call, so the destructor after an explicit dispose
    // returns early.
    m_core.videoEncoderDestroy(std::exchange(m_handle, 0));
}

} // namespace ostrel
