#include "h264_encoder_x264.h"

#include "buffer_pool.h"

#include <libyuv/convert.h>
#include <x264.h>

#include <algorithm>
#include <thread>
#include <cstring>

namespace ostrel::native {
namespace {

class X264Encoder final : public H264Encoder {
public:
    X264Encoder(x264_t *encoder, int width, int height, int codedWidth, int codedHeight)
        : m_encoder(encoder), m_width(width), m_height(height), m_codedWidth(codedWidth),
          m_codedHeight(codedHeight)
    {
    }

    ~X264Encoder() override
    {
        if (m_pictureAllocated)
            x264_picture_clean(&m_picture);
        x264_encoder_close(m_encoder);
    }

    bool allocatePicture()
    {
        // One input picture for the encoder's whole life: converted into in place every frame.
        m_pictureAllocated =
            x264_picture_alloc(&m_picture, X264_CSP_I420, m_codedWidth, m_codedHeight) == 0;
        if (m_pictureAllocated) {
            const x264_image_t &img = m_picture.img;
            m_planes = {img.plane[0], img.plane[1], img.plane[2],
                        img.i_stride[0], img.i_stride[1], img.i_stride[2]};
        }
        return m_pictureAllocated;
    }

    std::int32_t encode(const std::uint8_t *rgba, std::size_t length,
                        _OstrelBytesNative &out) override
    {
        if (!rgba || length != std::size_t(m_width) * m_height * 4)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        x264_image_t &img = m_picture.img;
        // libyuv's "ABGR" is R, G, B, A in memory, which is our RGBA.
        if (libyuv::ABGRToI420(rgba, m_width * 4, img.plane[0], img.i_stride[0], img.plane[1],
                               img.i_stride[1], img.plane[2], img.i_stride[2], m_width,
                               m_height) != 0)
            return OSTRELDESK_STATUS_CODEC_FAILURE;
        return encodeInput(out);
    }

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    const I420Planes &inputPlanes() const override { return m_planes; }

    std::int32_t encodeInput(_OstrelBytesNative &out) override
    {
        padOddEdges();
        m_picture.i_pts = m_pts++;
        m_picture.i_type = m_keyframeRequested ? X264_TYPE_IDR : X264_TYPE_AUTO;
        m_keyframeRequested = false;
        x264_nal_t *nals = nullptr;
        int nalCount = 0;
        x264_picture_t produced;
        const int size = x264_encoder_encode(m_encoder, &nals, &nalCount, &m_picture, &produced);
        if (size < 0)
            return OSTRELDESK_STATUS_CODEC_FAILURE;
        if (size == 0 || nalCount == 0)
            return OSTRELDESK_STATUS_OK;
        // With Annex B output x264 lays the units of one picture out back to back, start codes
        // included, so the access unit is one contiguous block.
        std::uint8_t *buffer = takeBuffer(std::size_t(size));
        if (!buffer)
            return OSTRELDESK_STATUS_OUT_OF_MEMORY;
        std::memcpy(buffer, nals[0].p_payload, std::size_t(size));
        out.data = buffer;
        out.length = size;
        return OSTRELDESK_STATUS_OK;
    }

    void requestKeyframe() override { m_keyframeRequested = true; }

private:
    // Odd sizes are coded one pixel larger, because 4:2:0 needs even sizes and its SPS cropping
    // works in steps of two as well; the extra column and row repeat their neighbours, so they
    // cost almost nothing and the decoder shows them as a one-pixel edge.
    void padOddEdges()
    {
        x264_image_t &img = m_picture.img;
        if (m_codedWidth != m_width)
            for (int y = 0; y < m_height; ++y) {
                std::uint8_t *row = img.plane[0] + std::size_t(y) * img.i_stride[0];
                row[m_width] = row[m_width - 1];
            }
        if (m_codedHeight != m_height)
            std::memcpy(img.plane[0] + std::size_t(m_height) * img.i_stride[0],
                        img.plane[0] + std::size_t(m_height - 1) * img.i_stride[0],
                        std::size_t(m_codedWidth));
    }

    x264_t *m_encoder;
    x264_picture_t m_picture{};
    bool m_pictureAllocated = false;
    I420Planes m_planes;
    int m_width, m_height, m_codedWidth, m_codedHeight;
    std::int64_t m_pts = 0;
    bool m_keyframeRequested = false;
};

} // namespace

std::unique_ptr<H264Encoder> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t frameRate, std::uint32_t bitrate,
                                                 std::uint32_t quality)
{
    // Level 5.2's largest frame is 36,864 macroblocks (4096 x 2304); larger is not worth trying.
    if (width < 2 || height < 2 || width > 8192 || height > 8192 ||
        (std::uint64_t(width) * height) > 4096ull * 2304 || frameRate == 0 || frameRate > 240 ||
        bitrate < 1000 || quality > kMaximumQuality)
        return nullptr;

    x264_param_t param;
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") != 0)
        return nullptr;
    const int codedWidth = int(width + (width & 1));
    const int codedHeight = int(height + (height & 1));
    param.i_width = codedWidth;
    param.i_height = codedHeight;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = frameRate;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = frameRate;
    param.b_vfr_input = 0;
    param.i_log_level = X264_LOG_NONE;

    // Threads: sliced, one slice per thread, each picture split across them and finished before
    // the call returns, so no picture waits for a later one (frame threads would hold back one
    // picture per extra thread, a frame of latency each). Two threads match the two cores of our
    // hosts; more would only add slices, which cost bits and synchronisation for no gain there.
    param.b_sliced_threads = 1;
    param.i_threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 2);

    param.i_bframe = 0;
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;
    param.b_annexb = 1;
    param.b_repeat_headers = 1; // SPS and PPS in front of every IDR
    // IDRs come when the viewer asks; a periodic one every ten seconds heals a viewer whose request
    // got lost.
    param.i_keyint_max = int(frameRate) * 10;
    param.i_keyint_min = 1;

    const int kbps = int(bitrate / 1000);
    if (quality == 0) {
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = kbps;
    } else {
        // Constant quality under the VBV ceiling: a picture that is easy to code (a moving
        // picture's grain, a few changed lines) takes the bits that quality needs and no more,
        // where the average bit rate would lower the quantizer until it spent them all.
        param.rc.i_rc_method = X264_RC_CRF;
        param.rc.f_rf_constant = float(quality);
    }
    param.rc.i_vbv_max_bitrate = kbps;
    // At a constant quality an IDR of a grainy 1080p picture takes whatever the buffer allows
    // (480 KB in half a second's buffer at 12 Mbit/s, which a slower link then loses whole, and
    // the keyframe asked for next with it); an eighth of a second keeps it near what the average
    // bit rate's IDRs are, and the pictures after it bring the quality back.
    param.rc.i_vbv_buffer_size = std::max(1, quality == 0 ? kbps / 2 : kbps / 8);

    // BT.601, limited range: what libyuv's conversions produce and expect.
    param.vui.i_colorprim = 6;  // SMPTE 170M
    param.vui.i_transfer = 6;
    param.vui.i_colmatrix = 6;
    param.vui.b_fullrange = 0;

    if (x264_param_apply_profile(&param, "high") != 0)
        return nullptr;
    x264_t *raw = x264_encoder_open(&param);
    if (!raw)
        return nullptr;
    auto encoder = std::make_unique<X264Encoder>(raw, int(width), int(height), codedWidth,
                                                 codedHeight);
    if (!encoder->allocatePicture())
        return nullptr;
    return encoder;
}

} // namespace ostrel::native
