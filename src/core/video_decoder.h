#pragma once
// One native H.264 decoder, and the two access-unit scans that the viewer's video path needs.

#include "core/native_desktop_core.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>

#include <cstdint>
#include <memory>
#include <optional>

namespace ostrel {

// Owned by the decoder worker's thread; borrows that thread's binding of the core, which must
// outlive it. The native handle is destroyed with the object.
class VideoDecoder {
public:
    static constexpr std::uint32_t kFrameRate = 60;

    // A decoder primed with the SPS/PPS units of `header`; null when the core refuses them.
    static std::unique_ptr<VideoDecoder> createWithHeader(NativeDesktopCore &core, const QByteArray &header,
                                                          int width, int height);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder &) = delete;
    VideoDecoder &operator=(const VideoDecoder &) = delete;

    // The picture of one Annex B access unit, or none (no picture yet, damaged unit). The
    // pixels share the binding's reused buffer: a caller that lets go of them before the next
    // call keeps the decode path free of frame-sized allocations.
    std::optional<CapturedFrame> decode(const QByteArray &accessUnit);
    // The picture of one access unit written into `target` (any size, in pictureFormat() or
    // Format_RGBX8888), converted and scaled in one pass by the core; the decoded picture's own
    // size, or none. With a library that cannot decode into a caller's picture, the RGBA picture
    // is scaled here.
    std::optional<QSize> decodeInto(const QByteArray &accessUnit, QImage &target);
    // The format decodeInto fills fastest and Qt draws without converting: Format_RGB32 where
    // the core writes that order, Format_RGBX8888 otherwise.
    QImage::Format pictureFormat() const noexcept;

private:
    VideoDecoder(NativeDesktopCore &core, std::int64_t handle) : m_core(core), m_handle(handle) {}

    NativeDesktopCore &m_core;
    std::int64_t m_handle;
};

// The SPS (NAL type 7) and PPS (8) units at the front of an access unit, start codes included,
// up to the first unit of another type after them; empty when the unit carries none.
QByteArray extractSequenceHeader(QByteArrayView accessUnit);

// Whether a video-frame payload (16-byte header, then the access unit) holds an IDR slice.
bool isKeyframeVideoPayload(QByteArrayView payload);

} // namespace ostrel
