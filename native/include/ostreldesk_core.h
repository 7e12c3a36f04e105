/* C interface of the OstrelDesk native desktop core (libostreldesk_core.so on Linux,
 * ostreldesk_core.dll on Windows).
 *
 * The application never links this library: it opens it at run time from the executable's folder
 * and resolves every entry point below by name, so the names, argument types and record layouts
 * are a binary contract. Change them only together with the binding (src/core/native_desktop_core).
 *
 * Conventions
 * - Calls that can fail return an int32 status: 0 is success, any other value is one of the
 *   OSTRELDESK_STATUS_* codes. The caller turns it into "{Operation} failed with code {code}".
 * - Records (_OstrelFrameNative, _OstrelBytesNative) are owned by the caller and zero-filled before
 *   the call. On success the library puts a buffer of its own inside; the caller copies the data out
 *   and always calls the matching ostreldesk_*_free afterwards (also after a failure, which leaves the
 *   record empty, so the free is then a no-op).
 * - Pixels are RGBA, 4 bytes a pixel, rows of width x 4 bytes with no padding.
 * - Display-bound calls use one X connection per calling thread; each thread may call them without
 *   locking. Without an X display they fail with OSTRELDESK_STATUS_NO_DISPLAY. On Windows they act
 *   on the desktop of the process's session, in physical pixels whatever the caller's DPI
 *   awareness, from any thread; a session without a desktop (a service's) is NO_DISPLAY.
 * - Texts are NUL-terminated UTF-8. Texts returned by the library stay owned by it and live as long as
 *   the library stays loaded.
 */
#ifndef OSTRELDESK_CORE_H
#define OSTRELDESK_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define OSTRELDESK_API __declspec(dllexport)
#else
#define OSTRELDESK_API __attribute__((visibility("default")))
#endif

/* A picture: RGBA pixels, width x height x 4 bytes. */
typedef struct _OstrelFrameNative {
    uint8_t *data;
    int64_t length;
    uint8_t reserved[8]; /* ignored by both sides */
    uint32_t width;
    uint32_t height;
} _OstrelFrameNative;

/* An opaque byte string (an H.264 access unit, a protected or unprotected secret). */
typedef struct _OstrelBytesNative {
    uint8_t *data;
    int64_t length;
    uint8_t reserved[8]; /* ignored by both sides */
} _OstrelBytesNative;

/* A rectangle of a monitor, in its pixels from its top left corner. */
typedef struct _OstrelRectNative {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
} _OstrelRectNative;

#ifdef __cplusplus
static_assert(sizeof(_OstrelFrameNative) == 32, "frame record layout is part of the ABI");
static_assert(sizeof(_OstrelBytesNative) == 24, "bytes record layout is part of the ABI");
#else
_Static_assert(sizeof(_OstrelFrameNative) == 32, "frame record layout is part of the ABI");
_Static_assert(sizeof(_OstrelBytesNative) == 24, "bytes record layout is part of the ABI");
#endif

enum {
    OSTRELDESK_STATUS_OK = 0,
    /* capture only: there is no picture right now (the screen is being reconfigured; on Windows,
     * also while the secure desktop of the lock screen or an elevation prompt shows); try again */
    OSTRELDESK_STATUS_NO_FRAME = 1,
    OSTRELDESK_STATUS_NO_DISPLAY = 2,        /* no X display could be opened, or it went away; no
                                                desktop in this Windows session */
    OSTRELDESK_STATUS_INVALID_ARGUMENT = 3,  /* null record, bad length, unknown display or button */
    OSTRELDESK_STATUS_UNSUPPORTED = 4,       /* a needed X extension or pixel format is missing */
    OSTRELDESK_STATUS_SYSTEM_FAILURE = 5,    /* the X server or the OS refused a request */
    OSTRELDESK_STATUS_OUT_OF_MEMORY = 6,
    OSTRELDESK_STATUS_INVALID_HANDLE = 7,    /* encoder or decoder handle unknown or destroyed */
    OSTRELDESK_STATUS_CODEC_FAILURE = 8,     /* the encoder or decoder reported an error */
    OSTRELDESK_STATUS_KEY_UNAVAILABLE = 9,   /* the per-user key file cannot be created or read safely
                                                (Linux) */
    OSTRELDESK_STATUS_CRYPTO_FAILURE = 10,   /* the cipher itself failed */
    OSTRELDESK_STATUS_NOT_AUTHENTIC = 11,    /* protected form damaged, unknown version or another user's */
    OSTRELDESK_STATUS_NOT_FOUND = 12,        /* no own top-level window to act on */
    OSTRELDESK_STATUS_NO_KEYCODE = 13,       /* a key or character that cannot be typed on this display */
    /* the picture's size is not the encoder's: nothing was encoded, the size was reported */
    OSTRELDESK_STATUS_SIZE_MISMATCH = 14,
    /* the desktop's user declined, or the desktop refused, to let this process show and control
       the screen (Wayland's desktop portal); asked again only by a new process */
    OSTRELDESK_STATUS_NOT_ALLOWED = 15
};

/* Mouse buttons. */
enum { OSTRELDESK_BUTTON_LEFT = 0, OSTRELDESK_BUTTON_RIGHT = 1, OSTRELDESK_BUTTON_MIDDLE = 2 };
/* Key actions. */
enum { OSTRELDESK_KEY_UP = 0, OSTRELDESK_KEY_DOWN = 1, OSTRELDESK_KEY_REPEAT = 2 };

/* --- Screen ---------------------------------------------------------------------------------- */

/* Number of monitors of the X display or the Windows desktop (at least 1 when there is one), 0
 * without a display. */
OSTRELDESK_API uint32_t ostreldesk_display_count(void);
/* Whether this process may show and control the desktop: OK; NO_DISPLAY when there is none;
 * NOT_ALLOWED when its user or the desktop refused. On a Wayland desktop the first call may ask
 * the user (as the first display count or capture would). */
OSTRELDESK_API int32_t ostreldesk_desktop_access(void);

/* Captures monitor `display` (0-based) into `frame`, scaled down to at most `largest_width` pixels
 * wide keeping the aspect ratio. 0 = frame filled; OSTRELDESK_STATUS_NO_FRAME = no picture now. */
OSTRELDESK_API int32_t ostreldesk_capture_rgba_display(uint32_t display, uint32_t largest_width,
                                                       _OstrelFrameNative *frame);

/* Where monitor `display` changed since any thread of this process last captured it: the
 * bounding box in `area`, width 0 when nothing changed. A monitor not captured since tracking
 * began, or whose geometry may have changed, counts as changed all over (width and height
 * UINT32_MAX when its size is unknown). Cheap and non-blocking: meant to be asked before every
 * capture, from any thread. (On Windows without Desktop Duplication the answer costs a read of the
 * monitor through GDI, compared with the last capture; a capture right after it takes that read.)
 * The first call starts the tracking. OSTRELDESK_STATUS_UNSUPPORTED when changes cannot be
 * tracked on this display: capture then has to go on without knowing.
 * Optional entry point: bindings must keep working with a library that lacks it. */
OSTRELDESK_API int32_t ostreldesk_display_changed_area(uint32_t display, _OstrelRectNative *area);

/* A descriptor to wait on while monitor `display` stands still, instead of asking
 * ostreldesk_display_changed_area again and again: it becomes readable when the monitor may have
 * changed (whatever the change tracker hears of, a change of the screen's layout and the display
 * going away included). `*descriptor` is -1 when changes not yet captured are known already:
 * capture, do not wait. Once it is readable, ask ostreldesk_display_changed_area, which takes in
 * what arrived; the descriptor may differ after that (the tracker reconnected), so ask for it again
 * before each wait. It stays the core's: never read, write or close it. Meant for one waiting
 * thread while no capture of the monitor runs. OSTRELDESK_STATUS_UNSUPPORTED where the display
 * cannot report changes (Windows, or no change tracking): keep asking then; NO_DISPLAY without a
 * display. Optional entry point: bindings must keep working with a library that lacks it. */
OSTRELDESK_API int32_t ostreldesk_display_change_descriptor(uint32_t display, int32_t *descriptor);

/* Captures monitor `display` (as ostreldesk_capture_rgba_display) straight into the input
 * picture of `encoder` and encodes it into one Annex B access unit in `out`: the screen's pixels
 * are converted once, into the encoder's I420 planes, with no RGBA picture in between. `width`
 * and `height` receive the captured size. When that size is not the encoder's (or `encoder` is 0)
 * nothing is captured or encoded and the status is OSTRELDESK_STATUS_SIZE_MISMATCH: create an
 * encoder of the reported size and call again. OSTRELDESK_STATUS_NO_FRAME as for capture.
 * Optional entry point: bindings must keep working with a library that lacks it. */
OSTRELDESK_API int32_t ostreldesk_capture_encode_display(int64_t encoder, uint32_t display,
                                                         uint32_t largest_width,
                                                         _OstrelBytesNative *out, uint32_t *width,
                                                         uint32_t *height);

/* --- Input ----------------------------------------------------------------------------------- */

/* Moves the pointer; x and y span 0..65535 across monitor `display`. */
OSTRELDESK_API int32_t ostreldesk_mouse_move_display(uint32_t display, uint16_t x, uint16_t y);
/* Presses and releases `button` (OSTRELDESK_BUTTON_*). */
OSTRELDESK_API int32_t ostreldesk_mouse_click(uint8_t button);
/* Presses (down = 1) or releases (down = 0) `button`. */
OSTRELDESK_API int32_t ostreldesk_mouse_button(uint8_t button, uint8_t down);
/* Wheel steps: positive vertical scrolls down, positive horizontal scrolls right; one wheel step
 * per unit. */
OSTRELDESK_API int32_t ostreldesk_mouse_scroll(int16_t horizontal, int16_t vertical);
/* A key given by its Windows virtual-key code; action is OSTRELDESK_KEY_*. */
OSTRELDESK_API int32_t ostreldesk_key_event(uint16_t virtual_key, uint8_t action);
/* Types NUL-terminated UTF-8 text. Invalid UTF-8 types nothing and fails. */
OSTRELDESK_API int32_t ostreldesk_input_text(const char *utf8);

/* --- Own windows ----------------------------------------------------------------------------- */

/* Minimises (restores and raises) the calling process's own top-level windows. */
OSTRELDESK_API int32_t ostreldesk_minimize_app_window(void);
OSTRELDESK_API int32_t ostreldesk_restore_app_window(void);

/* --- Secrets --------------------------------------------------------------------------------- */

/* Encrypts `length` (>= 1) bytes under this user's key (a key file of the user's on Linux, DPAPI on
 * Windows); the protected form goes into `out`. */
OSTRELDESK_API int32_t ostreldesk_protect_secret(const uint8_t *data, int64_t length,
                                                 _OstrelBytesNative *out);
/* Inverse of ostreldesk_protect_secret; fails with OSTRELDESK_STATUS_NOT_AUTHENTIC for a damaged
 * form or one protected by another user. */
OSTRELDESK_API int32_t ostreldesk_unprotect_secret(const uint8_t *data, int64_t length,
                                                   _OstrelBytesNative *out);

/* What protects the forms that ostreldesk_protect_secret makes now, so that the user can be told. */
enum {
    OSTRELDESK_PROTECTION_KEY_FILE = 1,        /* a key file private to this user */
    OSTRELDESK_PROTECTION_DESKTOP_KEYRING = 2, /* the desktop's keyring (Secret Service) */
    OSTRELDESK_PROTECTION_WINDOWS_USER = 3,    /* the Windows user's own data protection */
};
/* One of OSTRELDESK_PROTECTION_*. Reads no secret and never asks the user anything.
 * Optional entry point: bindings must keep working with a library that lacks it. */
OSTRELDESK_API int32_t ostreldesk_secret_protection_kind(void);

/* --- H.264 ----------------------------------------------------------------------------------- */

/* Creates an encoder for width x height RGBA pictures at `frame_rate` pictures a second and
 * `bitrate` bits a second. Returns a handle, or 0 when it cannot be created. */
OSTRELDESK_API int64_t ostreldesk_video_encoder_create(uint32_t width, uint32_t height,
                                                       uint32_t frame_rate, uint32_t bitrate);
/* As ostreldesk_video_encoder_create, at a constant quality under a ceiling: `quality` is x264's
 * rate factor, 1 (best) to 51, and `max_bitrate` (bits a second) only bounds what that quality
 * takes, so an easy picture costs fewer bits than the ceiling allows. Returns 0 for a quality out
 * of range. Optional entry point: bindings must keep working with a library that lacks it. */
OSTRELDESK_API int64_t ostreldesk_video_encoder_create_capped(uint32_t width, uint32_t height,
                                                              uint32_t frame_rate,
                                                              uint32_t max_bitrate,
                                                              uint32_t quality);
/* Encodes one RGBA picture (length = width x height x 4) into one Annex B access unit. An empty
 * record with status 0 means the encoder produced nothing for this picture. */
OSTRELDESK_API int32_t ostreldesk_video_encoder_encode(int64_t handle, const uint8_t *rgba,
                                                       int64_t length, _OstrelBytesNative *out);
/* The next access unit is an IDR picture preceded by SPS and PPS. */
OSTRELDESK_API int32_t ostreldesk_video_encoder_request_keyframe(int64_t handle);
OSTRELDESK_API void ostreldesk_video_encoder_destroy(int64_t handle);

/* Creates a decoder from Annex B SPS/PPS units. Returns a handle, or 0. */
OSTRELDESK_API int64_t ostreldesk_video_decoder_create_with_header(const uint8_t *header,
                                                                   int64_t length, uint32_t width,
                                                                   uint32_t height,
                                                                   uint32_t frame_rate);
/* Decodes one Annex B access unit into an RGBA picture. Non-zero, or an empty record, means no
 * picture; a damaged or partial unit yields no picture. */
OSTRELDESK_API int32_t ostreldesk_video_decoder_decode(int64_t handle, const uint8_t *data,
                                                       int64_t length, _OstrelFrameNative *frame);
/* Decodes one Annex B access unit and writes its picture into the caller's RGBA buffer of
 * `width` x `height` pixels, rows `stride` bytes apart, in one conversion (and one scaling step
 * when the sizes differ). `picture_width` and `picture_height` receive the decoded picture's own
 * size, 0 when the unit gave no picture (then the buffer is untouched). Non-zero status: no
 * picture. Optional entry point: bindings must keep working with a library that lacks it. */
OSTRELDESK_API int32_t ostreldesk_video_decoder_decode_into(int64_t handle, const uint8_t *data,
                                                            int64_t length, uint8_t *rgba,
                                                            int32_t stride, uint32_t width,
                                                            uint32_t height,
                                                            uint32_t *picture_width,
                                                            uint32_t *picture_height);
/* As ostreldesk_video_decoder_decode_into, with the bytes of each pixel in the order B, G, R, 255:
 * the 32-bit order of X11's and Qt's own images on little-endian machines, which they then draw
 * without converting. Optional entry point, like ostreldesk_video_decoder_decode_into. */
OSTRELDESK_API int32_t ostreldesk_video_decoder_decode_into_bgrx(int64_t handle, const uint8_t *data,
                                                                 int64_t length, uint8_t *bgrx,
                                                                 int32_t stride, uint32_t width,
                                                                 uint32_t height,
                                                                 uint32_t *picture_width,
                                                                 uint32_t *picture_height);
OSTRELDESK_API void ostreldesk_video_decoder_destroy(int64_t handle);

/* --- Records --------------------------------------------------------------------------------- */

/* Frees the buffer inside a record filled by the library and empties the record; null is ignored. */
OSTRELDESK_API void ostreldesk_frame_free(_OstrelFrameNative *frame);
OSTRELDESK_API void ostreldesk_bytes_free(_OstrelBytesNative *bytes);

/* --- Identity -------------------------------------------------------------------------------- */

/* This machine's nine-digit device ID. */
OSTRELDESK_API const char *ostreldesk_local_id(void);
/* Eight characters, generated once per load of the library. */
OSTRELDESK_API const char *ostreldesk_temporary_password(void);
OSTRELDESK_API const char *ostreldesk_core_version(void);
OSTRELDESK_API uint16_t ostreldesk_protocol_version(void);

#ifdef __cplusplus
}
#endif

#endif /* OSTRELDESK_CORE_H */
