// H.264 encoding of RGBA pictures with x264, tuned for interactive use: no B-frames, no look-ahead,
// one access unit out for every picture in, SPS and PPS in front of every IDR picture.
//
// Not thread-safe: one thread encodes at a time (the capture worker that owns the handle).
#pragma once

#include "ostreldesk_core.h"
#include "services.h"

#include <cstdint>
#include <memory>

namespace ostrel::native {

class H264Encoder {
public:
    // Null when x264 refuses the parameters. `bitrate` is in bits a second. With `quality` 0 the
    // encoder spends the bit rate (x264's average bit rate, with a VBV buffer of half a second);
    // with a rate factor from 1 to 51 it spends what that quality needs and the bit rate is only
    // its ceiling (a VBV buffer of an eighth of a second).
    static std::unique_ptr<H264Encoder> create(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t frameRate, std::uint32_t bitrate,
                                               std::uint32_t quality = 0);
    static constexpr std::uint32_t kMaximumQuality = 51;
    virtual ~H264Encoder() = default;

    // Encodes one picture of exactly width x height x 4 bytes; `out` gets the access unit, or stays
    // empty when the encoder produced none.
    virtual std::int32_t encode(const std::uint8_t *rgba, std::size_t length,
                                _OstrelBytesNative &out) = 0;
    // The next encoded picture is an IDR.
    virtual void requestKeyframe() = 0;

    // The encoder's own input picture, for a capture that converts straight into it; valid for
    // the encoder's life. Then encodeInput() encodes what was written there.
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual const I420Planes &inputPlanes() const = 0;
    virtual std::int32_t encodeInput(_OstrelBytesNative &out) = 0;
};

} // namespace ostrel::native
