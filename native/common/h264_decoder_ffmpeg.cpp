#include "h264_decoder_ffmpeg.h"

#include "buffer_pool.h"
#include "parallel_rows.h"
#include "yuv_to_rgba.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace ostrel::native {
namespace {

struct ContextDeleter {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

// Whether an Annex B buffer holds a NAL unit of `type`.
bool containsNal(const std::uint8_t *data, std::size_t length, int type)
{
    for (std::size_t i = 0; i + 3 < length; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == type)
            return true;
    return false;
}

class FfmpegDecoder final : public H264Decoder {
public:
    FfmpegDecoder(AVCodecContext *context, AVFrame *frame, AVPacket *packet)
        : m_context(context), m_frame(frame), m_packet(packet)
    {
    }

    ~FfmpegDecoder() override { av_buffer_unref(&m_input); }

    std::int32_t decode(const std::uint8_t *data, std::size_t length,
                        _OstrelFrameNative &out) override
    {
        bool picture = false;
        if (const std::int32_t status = decodePicture(data, length, picture); status || !picture)
            return status; // no picture for this unit: out stays empty
        const std::int32_t status = convert(out);
        av_frame_unref(m_frame.get());
        return status;
    }

    std::int32_t decodeInto(const std::uint8_t *data, std::size_t length, std::uint8_t *rgba,
                            int stride, int width, int height, std::uint32_t &pictureWidth,
                            std::uint32_t &pictureHeight, bool bgrx) override
    {
        bool picture = false;
        if (const std::int32_t status = decodePicture(data, length, picture); status || !picture)
            return status;
        const std::int32_t status = convertInto(rgba, stride, width, height, bgrx);
        if (status == OSTRELDESK_STATUS_OK) {
            pictureWidth = std::uint32_t(m_frame->width);
            pictureHeight = std::uint32_t(m_frame->height);
        }
        av_frame_unref(m_frame.get());
        return status;
    }

private:
    // Sends one unit to the decoder and takes the picture it gives back, if any, into m_frame.
    std::int32_t decodePicture(const std::uint8_t *data, std::size_t length, bool &picture)
    {
        picture = false;
        if (!data || length == 0 || length > std::size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        // The decoder may read past the end, so the unit is copied once into a padded buffer. The
        // buffer is reference-counted so that the decoder takes a reference instead of a second
        // copy; it is reused whenever the decoder has let go of it, and grows only for a larger unit.
        const std::size_t needed = length + AV_INPUT_BUFFER_PADDING_SIZE;
        if (!m_input || !av_buffer_is_writable(m_input) || std::size_t(m_input->size) < needed) {
            av_buffer_unref(&m_input);
            m_input = av_buffer_alloc(needed + needed / 4);
            if (!m_input)
                return OSTRELDESK_STATUS_OUT_OF_MEMORY;
        }
        std::memcpy(m_input->data, data, length);
        std::memset(m_input->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        m_packet->buf = av_buffer_ref(m_input);
        if (!m_packet->buf)
            return OSTRELDESK_STATUS_OUT_OF_MEMORY;
        m_packet->data = m_input->data;
        m_packet->size = int(length);

        const int sent = avcodec_send_packet(m_context.get(), m_packet.get());
        av_packet_unref(m_packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return OSTRELDESK_STATUS_CODEC_FAILURE;

        const int received = avcodec_receive_frame(m_context.get(), m_frame.get());
        if (received == AVERROR(EAGAIN))
            return OSTRELDESK_STATUS_OK;
        if (received < 0)
            return OSTRELDESK_STATUS_CODEC_FAILURE;
        const AVFrame &f = *m_frame;
        // A picture that the decoder had to patch up (missing or broken slices) is not shown.
        if (f.decode_error_flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT) || f.width <= 0 ||
            f.height <= 0) {
            av_frame_unref(m_frame.get());
            return OSTRELDESK_STATUS_CODEC_FAILURE;
        }
        picture = true;
        return OSTRELDESK_STATUS_OK;
    }

    // The colour matrix of the current picture: mirrored for R, G, B output, libyuv's own for
    // B, G, R (see convertRows).
    const libyuv::YuvConstants *matrix(bool bgrx) const
    {
        const AVFrame &f = *m_frame;
        const bool fullRange = f.color_range == AVCOL_RANGE_JPEG ||
                               f.format == AV_PIX_FMT_YUVJ420P || f.format == AV_PIX_FMT_YUVJ422P ||
                               f.format == AV_PIX_FMT_YUVJ444P;
        const bool bt709 = f.colorspace == AVCOL_SPC_BT709;
        if (bgrx)
            return fullRange ? (bt709 ? &libyuv::kYuvF709Constants : &libyuv::kYuvJPEGConstants)
                             : (bt709 ? &libyuv::kYuvH709Constants : &libyuv::kYuvI601Constants);
        return fullRange ? (bt709 ? &libyuv::kYvuF709Constants : &libyuv::kYvuJPEGConstants)
                         : (bt709 ? &libyuv::kYvuH709Constants : &libyuv::kYvuI601Constants);
    }

    // The picture into the caller's buffer at the caller's size. 4:2:0 (what our encoder makes)
    // is scaled as planes, which moves 1.5 bytes a pixel instead of 4, then converted once at
    // the final size; other layouts are converted and then scaled.
    std::int32_t convertInto(std::uint8_t *rgba, int stride, int width, int height, bool bgrx)
    {
        const AVFrame &f = *m_frame;
        if (width == f.width && height == f.height)
            return convertRows(f.data, f.linesize, rgba, stride, bgrx);
        // Bilinear is exact enough down to half the size; below that only a box filter averages
        // every source pixel.
        const bool strong = width * 2 < f.width || height * 2 < f.height;
        const libyuv::FilterMode filter = strong ? libyuv::kFilterBox : libyuv::kFilterBilinear;
        if (f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P) {
            const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
            const std::size_t lumaSize = std::size_t(width) * height;
            const std::size_t chromaSize = std::size_t(chromaWidth) * chromaHeight;
            m_scaled.resize(lumaSize + 2 * chromaSize); // grows once per size, reused after
            std::uint8_t *planes[3] = {m_scaled.data(), m_scaled.data() + lumaSize,
                                       m_scaled.data() + lumaSize + chromaSize};
            int strides[3] = {width, chromaWidth, chromaWidth};
            if (libyuv::I420Scale(f.data[0], f.linesize[0], f.data[1], f.linesize[1], f.data[2],
                                  f.linesize[2], f.width, f.height, planes[0], strides[0],
                                  planes[1], strides[1], planes[2], strides[2], width, height,
                                  filter) != 0)
                return OSTRELDESK_STATUS_CODEC_FAILURE;
            return convertRows(planes, strides, rgba, stride, bgrx, width, height);
        }
        m_scaled.resize(std::size_t(f.width) * f.height * 4);
        if (const std::int32_t status =
                convertRows(f.data, f.linesize, m_scaled.data(), f.width * 4, bgrx))
            return status;
        return libyuv::ARGBScale(m_scaled.data(), f.width * 4, f.width, f.height, rgba, stride,
                                 width, height, filter) == 0
                   ? OSTRELDESK_STATUS_OK
                   : OSTRELDESK_STATUS_CODEC_FAILURE;
    }

    // Planes of the current picture's layout (size width x height, the picture's own when 0)
    // to RGBA, in bands on this thread and the conversion helper: the decoder's slice threads
    // sleep between pictures, so this keeps both cores busy without holding a picture back.
    template <typename Planes, typename Strides>
    std::int32_t convertRows(const Planes &planes, const Strides &strides, std::uint8_t *rgba,
                             int stride, bool bgrx, int width = 0, int height = 0)
    {
        const AVFrame &f = *m_frame;
        YuvPlanes yuv;
        switch (f.format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            yuv.layout = ChromaLayout::k420;
            break;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            yuv.layout = ChromaLayout::k422;
            break;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            yuv.layout = ChromaLayout::k444;
            break;
        default:
            return OSTRELDESK_STATUS_UNSUPPORTED; // high bit depth and other exotic streams
        }
        // yuvToRgba hands U and V to libyuv swapped, with the mirrored matrix, to get R, G, B;
        // swapping them here as well, with libyuv's own matrix, gives its native B, G, R.
        const int u = bgrx ? 2 : 1, v = bgrx ? 1 : 2;
        yuv.y = planes[0];
        yuv.u = planes[u];
        yuv.v = planes[v];
        yuv.yStride = strides[0];
        yuv.uStride = strides[u];
        yuv.vStride = strides[v];
        yuv.width = width == 0 ? f.width : width;
        yuv.height = width == 0 ? f.height : height;
        return yuvToRgba(yuv, matrix(bgrx), rgba, stride, &m_rows) ? OSTRELDESK_STATUS_OK
                                                                   : OSTRELDESK_STATUS_CODEC_FAILURE;
    }

    std::int32_t convert(_OstrelFrameNative &out)
    {
        const AVFrame &f = *m_frame;
        const std::size_t length = std::size_t(f.width) * f.height * 4;
        std::uint8_t *pixels = takeBuffer(length);
        if (!pixels)
            return OSTRELDESK_STATUS_OUT_OF_MEMORY;

        if (const std::int32_t status = convertRows(f.data, f.linesize, pixels, f.width * 4, false)) {
            releaseBuffer(pixels);
            return status;
        }
        out.data = pixels;
        out.length = std::int64_t(length);
        out.width = std::uint32_t(f.width);
        out.height = std::uint32_t(f.height);
        return OSTRELDESK_STATUS_OK;
    }

    std::unique_ptr<AVCodecContext, ContextDeleter> m_context;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
    AVBufferRef *m_input = nullptr; // the padded copy of the current unit, reused
    std::vector<std::uint8_t> m_scaled; // scaled planes or a full-size RGBA picture, reused
    ParallelRows m_rows;
};

} // namespace

std::unique_ptr<H264Decoder> H264Decoder::create(const std::uint8_t *header, std::size_t length,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t frameRate)
{
    if (!header || length == 0 || length > 64 * 1024 || !containsNal(header, length, 7) ||
        !containsNal(header, length, 8) || width > 16384 || height > 16384)
        return nullptr;
    static std::once_flag quiet;
    // FFmpeg's default log goes to stderr for every damaged unit; the status code says enough.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return nullptr;
    std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!context || !frame || !packet)
        return nullptr;
    context->extradata =
        static_cast<std::uint8_t *>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata)
        return nullptr;
    std::memcpy(context->extradata, header, length);
    context->extradata_size = int(length);
    context->width = int(width);
    context->height = int(height);
    if (frameRate > 0)
        context->framerate = AVRational{int(frameRate), 1};
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 2;
    // Report broken slices instead of concealing them silently, so that their picture is dropped.
    context->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return nullptr;
    return std::make_unique<FfmpegDecoder>(context.release(), frame.release(), packet.release());
}

} // namespace ostrel::native
