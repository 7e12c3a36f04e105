#pragma once
// One native H.264 encoder of the core, for pictures of one size at one bit rate.

#include <QByteArray>

#include <cstdint>
#include <memory>

namespace ostrel {

class NativeDesktopCore;

// Capture worker only: the handle belongs to the core binding of the thread that created it, and
// the binding must outlive the encoder. Not copyable; destruction destroys the native encoder.
class VideoEncoder {
public:
    // The frame rate the native encoder is created with; pacing decides the real rate.
    static constexpr std::uint32_t kNativeFrameRate = 60;

    // A new encoder for width x height RGBA pictures at `bitrate` bits per second; none when the
    // core cannot create one (it returned handle 0). With a `quality` (x264's rate factor, 1 to
    // 51) the encoder keeps that quality and `bitrate` is only its ceiling, where the core can
    // (canCreateCappedEncoder); elsewhere it spends the bit rate as without one.
    static std::unique_ptr<VideoEncoder> create(NativeDesktopCore &core, int width, int height,
                                                std::uint32_t bitrate, std::uint32_t quality = 0);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder &) = delete;
    VideoEncoder &operator=(const VideoEncoder &) = delete;

    // One RGBA picture of the encoder's size in, one Annex B access unit out (empty when the
    // encoder produced none for this picture). The picture is read in place, never copied; the
    // unit is the one copy of the core's output. Throws "H.264 encode failed with code {code}".
    QByteArray encode(const QByteArray &rgba);
    // The next unit is an IDR picture with SPS and PPS. Throws "Keyframe request failed with
    // code {code}".
    void requestKeyframe();
    // Destroys the native encoder now; later calls do nothing.
    void dispose();

    std::int64_t handle() const noexcept { return m_handle; }

private:
    VideoEncoder(NativeDesktopCore &core, std::int64_t handle) : m_core(core), m_handle(handle) {}

    NativeDesktopCore &m_core;
    std::int64_t m_handle;
};

} // namespace ostrel
