// H.264 decoding to RGBA with FFmpeg's decoder, tuned for interactive use: slice threads only
// (frame threads would hold pictures back), low-delay output, one picture out per access unit in.
//
// Not thread-safe: one thread decodes at a time (the decoder worker that owns the handle).
#pragma once

#include "ostreldesk_core.h"

#include <cstdint>
#include <memory>

namespace ostrel::native {

class H264Decoder {
public:
    // `header` holds the Annex B SPS and PPS units of the stream. Null when they are missing or
    // the decoder cannot be opened.
    static std::unique_ptr<H264Decoder> create(const std::uint8_t *header, std::size_t length,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t frameRate);
    virtual ~H264Decoder() = default;

    // Decodes one access unit. OSTRELDESK_STATUS_OK with a filled frame is a picture; a damaged or
    // partial unit gives a non-zero status (or OK with an empty frame) and no picture.
    virtual std::int32_t decode(const std::uint8_t *data, std::size_t length,
                                _OstrelFrameNative &frame) = 0;
    // Decodes one access unit into the caller's picture of width x height, converting (and
    // scaling, when the sizes differ) in one pass; `pictureWidth`/`pictureHeight` get the decoded
    // size, left 0 when there is no picture. Bytes R, G, B, 255 per pixel, or B, G, R, 255 with
    // `bgrx` (a window system's own 32-bit order on little-endian machines).
    virtual std::int32_t decodeInto(const std::uint8_t *data, std::size_t length,
                                    std::uint8_t *rgba, int stride, int width, int height,
                                    std::uint32_t &pictureWidth, std::uint32_t &pictureHeight,
                                    bool bgrx = false) = 0;
};

} // namespace ostrel::native
