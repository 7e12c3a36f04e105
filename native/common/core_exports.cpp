// The C entry points: argument checks, record discipline and dispatch to the services. Nothing here
// throws across the C boundary; an allocation failure inside a service becomes a status.
#include "ostreldesk_core.h"

#include "buffer_pool.h"
#include "h264_decoder_ffmpeg.h"
#include "h264_encoder_x264.h"
#include "handle_registry.h"
#include "identity.h"
#include "services.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace ostrel::native;

namespace {

// The registry owns encoders through shared_ptr and hands out int64 handles for them, so the C
// caller never holds an object pointer. The function-local static is initialised once even when
// two threads make the first call together.
HandleRegistry<H264Encoder> &encoders()
{
    static auto *registry = new HandleRegistry<H264Encoder>; // outlives late calls at exit
    return *registry;
}

// Kept apart from the encoders, so a handle given to a decoder entry point is looked up among
// decoders only.
HandleRegistry<H264Decoder> &decoders()
{
    static auto *registry = new HandleRegistry<H264Decoder>;
    return *registry;
}

// Runs a service call, turning an escaped allocation failure into a status.
template <typename F>
std::int32_t guarded(F &&call)
{
    try {
        // Each lambda passed in must deduce one return type, which is why those mixing a status
        // constant with a service result cast the constant to std::int32_t. Only std::bad_alloc is
        // translated below; a service has to report every other failure through its return value.
        return call();
    } catch (const std::bad_alloc &) {
        return OSTRELDESK_STATUS_OUT_OF_MEMORY;
    }
}

// The record must be caller-owned and empty; a filled one would leak the buffer inside.
bool emptyRecord(const _OstrelFrameNative *frame)
{
    // Only the data pointer is looked at, so callers must set it to null before the first use of a
    // record; stale length or size fields do no harm because the entry points reset them.
    return frame && !frame->data;
}
bool emptyRecord(const _OstrelBytesNative *bytes)
{
    return bytes && !bytes->data;
}

// Both decode-into entry points: the checks of the caller's buffer, then one conversion.
std::int32_t decodeIntoPicture(int64_t handle, const uint8_t *data, int64_t length, uint8_t *pixels,
                               int32_t stride, uint32_t width, uint32_t height,
                               uint32_t *picture_width, uint32_t *picture_height, bool bgrx)
{
    // The two outputs are checked on their own first, so that they can be zeroed before any other
    // check fails. A rejected call then reports a 0 by 0 picture and not leftover values.
    if (!picture_width || !picture_height)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    *picture_width = *picture_height = 0;
    // The negative stride test must come before the unsigned cast, which would turn -1 into a huge
    // value that passes. A width of 1920 needs a stride of at least 7680 bytes. The 16384 limit
    // also keeps the int casts below in range. The size of the pixel buffer isn't passed in, so
    // the caller must guarantee room for height rows at this stride.
    if (!data || length < 1 || !pixels || width == 0 || height == 0 || width > 16384 ||
        height > 16384 || stride < 0 || std::uint64_t(stride) < std::uint64_t(width) * 4)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    return guarded([&] {
        // The local shared_ptr keeps the decoder alive until the conversion returns, even if
        // another thread destroys the handle meanwhile.
        const std::shared_ptr<H264Decoder> decoder = decoders().find(handle);
        if (!decoder)
            return std::int32_t(OSTRELDESK_STATUS_INVALID_HANDLE);
        return decoder->decodeInto(data, std::size_t(length), pixels, stride, int(width),
                                   int(height), *picture_width, *picture_height, bgrx);
    });
}

// Both encoder entry points: a registered encoder's handle, or 0.
int64_t addEncoder(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t bitrate,
                   uint32_t quality)
{
    // Written out instead of using guarded(), because the result is a 64-bit handle and a status
    // code returned here would look like one. Refused settings and exhausted memory both come back
    // as 0.
    try {
        std::shared_ptr<H264Encoder> encoder =
            H264Encoder::create(width, height, frame_rate, bitrate, quality);
        return encoder ? encoders().add(std::move(encoder)) : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

} // namespace

extern "C" {

OSTRELDESK_API uint32_t ostreldesk_display_count(void)
{
    try {
        // A count has no room for a status, so running out of memory reads the same as having no
        // display.
        return screenCapturer().displayCount();
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

OSTRELDESK_API int32_t ostreldesk_desktop_access(void)
{
    try {
        return screenCapturer().access();
    } catch (const std::bad_alloc &) {
        return OSTRELDESK_STATUS_OUT_OF_MEMORY;
    }
}

OSTRELDESK_API int32_t ostreldesk_capture_rgba_display(uint32_t display, uint32_t largest_width,
                                                       _OstrelFrameNative *frame)
{
    // A filled record is refused before anything is written to it, so its owner can still free the
    // buffer it holds.
    if (!emptyRecord(frame))
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    frame->length = 0;
    frame->width = frame->height = 0;
    return guarded([&] { return screenCapturer().capture(display, largest_width, *frame); });
}

OSTRELDESK_API int32_t ostreldesk_display_changed_area(uint32_t display, _OstrelRectNative *area)
{
    if (!area)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    *area = {};
    return guarded([&] { return changeTracker().changedArea(display, *area); });
}

OSTRELDESK_API int32_t ostreldesk_display_change_descriptor(uint32_t display, int32_t *descriptor)
{
    // The descriptor is preset to -1 after this check because 0 is a valid POSIX descriptor, and a
    // caller that overlooks a failed status must not end up using it.
    if (!descriptor)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    *descriptor = -1;
    return guarded([&] { return changeTracker().changeDescriptor(display, *descriptor); });
}

// Captures straight into the encoder's own input planes and encodes from there, which saves an
// intermediate RGBA copy. The capture asks the sink for planes once it knows its size; the sink
// refuses when the sizes differ, and the caller still gets the captured size back.
OSTRELDESK_API int32_t ostreldesk_capture_encode_display(int64_t encoder, uint32_t display,
                                                         uint32_t largest_width,
                                                         _OstrelBytesNative *out, uint32_t *width,
                                                         uint32_t *height)
{
    if (!emptyRecord(out) || !width || !height)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    out->length = 0;
    *width = *height = 0;
    return guarded([&] {
        std::shared_ptr<H264Encoder> target;
        // Handle 0 is allowed and means no encoder: target stays null, the sink offers no planes,
        // and the call can still report the capture size. Any other unknown handle is an error.
        if (encoder != 0) {
            target = encoders().find(encoder);
            if (!target)
                return std::int32_t(OSTRELDESK_STATUS_INVALID_HANDLE);
        }
        // Hands the encoder's planes to the capture only when the sizes agree.
        struct EncoderSink final : I420Sink {
            // A plain pointer is enough, since target is declared before the sink and outlives it.
            H264Encoder *encoder;
            explicit EncoderSink(H264Encoder *e) : encoder(e) {}
            const I420Planes *planesFor(int w, int h) override
            {
                // With a 1280x720 encoder and a 1920x1080 capture this gives null, so planes of
                // the wrong size are never written.
                return encoder && encoder->width() == w && encoder->height() == h
                           ? &encoder->inputPlanes()
                           : nullptr;
            }
        } sink(target.get());
        // Both sizes are copied out before the status is examined, so after a mismatch the caller
        // can create an encoder that fits. Clamping at 0 stops a negative size from becoming a
        // huge unsigned one.
        int capturedWidth = 0, capturedHeight = 0;
        const std::int32_t status =
            screenCapturer().captureI420(display, largest_width, sink, capturedWidth, capturedHeight);
        *width = std::uint32_t(std::max(0, capturedWidth));
        *height = std::uint32_t(std::max(0, capturedHeight));
        if (status != OSTRELDESK_STATUS_OK)
            return status;
        // target is null for handle 0, so this line depends on captureI420 returning something
        // other than OK whenever the sink gave it no planes.
        return target->encodeInput(*out);
    });
}

OSTRELDESK_API int32_t ostreldesk_mouse_move_display(uint32_t display, uint16_t x, uint16_t y)
{
    return guarded([&] { return inputInjector().moveTo(display, x, y); });
}

OSTRELDESK_API int32_t ostreldesk_mouse_click(uint8_t button)
{
    return guarded([&] { return inputInjector().click(button); });
}

OSTRELDESK_API int32_t ostreldesk_mouse_button(uint8_t button, uint8_t down)
{
    // Strictly 0 or 1: a value such as 2 is rejected and not taken as a press.
    if (down > 1)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    return guarded([&] { return inputInjector().button(button, down == 1); });
}

OSTRELDESK_API int32_t ostreldesk_mouse_scroll(int16_t horizontal, int16_t vertical)
{
    return guarded([&] { return inputInjector().scroll(horizontal, vertical); });
}

OSTRELDESK_API int32_t ostreldesk_key_event(uint16_t virtual_key, uint8_t action)
{
    return guarded([&] { return inputInjector().key(virtual_key, action); });
}

OSTRELDESK_API int32_t ostreldesk_input_text(const char *utf8)
{
    return guarded([&] { return inputInjector().text(utf8); });
}

OSTRELDESK_API int32_t ostreldesk_minimize_app_window(void)
{
    return guarded([] { return appWindows().minimize(); });
}

OSTRELDESK_API int32_t ostreldesk_restore_app_window(void)
{
    return guarded([] { return appWindows().restore(); });
}

OSTRELDESK_API int32_t ostreldesk_protect_secret(const uint8_t *data, int64_t length,
                                                 _OstrelBytesNative *out)
{
    // The length is signed at the C boundary, so it is tested before the cast to size_t, where -1
    // would become an enormous size. An empty secret is refused as well.
    if (!emptyRecord(out) || !data || length < 1)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    out->length = 0;
    return guarded([&] { return secretProtector().protect(data, std::size_t(length), *out); });
}

OSTRELDESK_API int32_t ostreldesk_unprotect_secret(const uint8_t *data, int64_t length,
                                                   _OstrelBytesNative *out)
{
    if (!emptyRecord(out) || !data || length < 1)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    out->length = 0;
    return guarded([&] { return secretProtector().unprotect(data, std::size_t(length), *out); });
}

OSTRELDESK_API int32_t ostreldesk_secret_protection_kind(void)
{
    return guarded([] { return secretProtector().kind(); });
}

OSTRELDESK_API int64_t ostreldesk_video_encoder_create(uint32_t width, uint32_t height,
                                                       uint32_t frame_rate, uint32_t bitrate)
{
    // Quality 0 selects the plain bitrate mode in the shared helper.
    return addEncoder(width, height, frame_rate, bitrate, 0);
}

OSTRELDESK_API int64_t ostreldesk_video_encoder_create_capped(uint32_t width, uint32_t height,
                                                              uint32_t frame_rate,
                                                              uint32_t max_bitrate,
                                                              uint32_t quality)
{
    // Quality 0 is turned away here because it would silently create the uncapped kind of encoder.
    return quality < 1 ? 0 : addEncoder(width, height, frame_rate, max_bitrate, quality);
}

OSTRELDESK_API int32_t ostreldesk_video_encoder_encode(int64_t handle, const uint8_t *rgba,
                                                       int64_t length, _OstrelBytesNative *out)
{
    if (!emptyRecord(out) || !rgba || length < 1)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    out->length = 0;
    return guarded([&] {
        const std::shared_ptr<H264Encoder> encoder = encoders().find(handle);
        if (!encoder)
            return std::int32_t(OSTRELDESK_STATUS_INVALID_HANDLE);
        return encoder->encode(rgba, std::size_t(length), *out);
    });
}

OSTRELDESK_API int32_t ostreldesk_video_encoder_request_keyframe(int64_t handle)
{
    // This runs outside guarded(), so neither the lookup nor requestKeyframe() may let an
    // exception out.
    const std::shared_ptr<H264Encoder> encoder = encoders().find(handle);
    if (!encoder)
        return OSTRELDESK_STATUS_INVALID_HANDLE;
    encoder->requestKeyframe();
    return OSTRELDESK_STATUS_OK;
}

OSTRELDESK_API void ostreldesk_video_encoder_destroy(int64_t handle)
{
    // An encode already running holds its own shared_ptr, so the encoder is destroyed only when
    // that call lets go of it, possibly on the other thread.
    encoders().remove(handle);
}

OSTRELDESK_API int64_t ostreldesk_video_decoder_create_with_header(const uint8_t *header,
                                                                   int64_t length, uint32_t width,
                                                                   uint32_t height,
                                                                   uint32_t frame_rate)
{
    if (!header || length < 1)
        return 0;
    try {
        std::shared_ptr<H264Decoder> decoder =
            H264Decoder::create(header, std::size_t(length), width, height, frame_rate);
        return decoder ? decoders().add(std::move(decoder)) : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

OSTRELDESK_API int32_t ostreldesk_video_decoder_decode(int64_t handle, const uint8_t *data,
                                                       int64_t length, _OstrelFrameNative *frame)
{
    // Unlike the decode-into calls, this one fills a record with a buffer that the caller must
    // give back through ostreldesk_frame_free.
    if (!emptyRecord(frame) || !data || length < 1)
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    frame->length = 0;
    frame->width = frame->height = 0;
    return guarded([&] {
        const std::shared_ptr<H264Decoder> decoder = decoders().find(handle);
        if (!decoder)
            return std::int32_t(OSTRELDESK_STATUS_INVALID_HANDLE);
        return decoder->decode(data, std::size_t(length), *frame);
    });
}

OSTRELDESK_API int32_t ostreldesk_video_decoder_decode_into(int64_t handle, const uint8_t *data,
                                                            int64_t length, uint8_t *rgba,
                                                            int32_t stride, uint32_t width,
                                                            uint32_t height,
                                                            uint32_t *picture_width,
                                                            uint32_t *picture_height)
{
    return decodeIntoPicture(handle, data, length, rgba, stride, width, height, picture_width,
                             picture_height, false);
}

OSTRELDESK_API int32_t ostreldesk_video_decoder_decode_into_bgrx(int64_t handle, const uint8_t *data,
                                                                 int64_t length, uint8_t *bgrx,
                                                                 int32_t stride, uint32_t width,
                                                                 uint32_t height,
                                                                 uint32_t *picture_width,
                                                                 uint32_t *picture_height)
{
    return decodeIntoPicture(handle, data, length, bgrx, stride, width, height, picture_width,
                             picture_height, true);
}

OSTRELDESK_API void ostreldesk_video_decoder_destroy(int64_t handle)
{
    decoders().remove(handle);
}

OSTRELDESK_API void ostreldesk_frame_free(_OstrelFrameNative *frame)
{
    if (!frame)
        return;
    // The data pointer lies 64 bytes into its allocation, behind the pool's header, so it must
    // come back this way and not through free(). Large buffers return to the pool and may soon
    // hold another frame, so no copy of the pointer may be used afterwards.
    releaseBuffer(frame->data);
    // Clearing the pointer makes a second free of the same record harmless and lets the record
    // pass emptyRecord() again.
    frame->data = nullptr;
    frame->length = 0;
    frame->width = frame->height = 0;
}

OSTRELDESK_API void ostreldesk_bytes_free(_OstrelBytesNative *bytes)
{
    if (!bytes)
        return;
    // Buffers below 256 KiB, such as an unprotected secret, are wiped here before their memory is
    // freed.
    releaseBuffer(bytes->data);
    bytes->data = nullptr;
    bytes->length = 0;
}

OSTRELDESK_API const char *ostreldesk_local_id(void)
{
    return localId();
}

OSTRELDESK_API const char *ostreldesk_temporary_password(void)
{
    return temporaryPassword();
}

OSTRELDESK_API const char *ostreldesk_core_version(void)
{
    // A string literal with static lifetime; the caller must not free it.
    return "0.13.36";
}

OSTRELDESK_API uint16_t ostreldesk_protocol_version(void)
{
    return 2;
}

} // extern "C"
