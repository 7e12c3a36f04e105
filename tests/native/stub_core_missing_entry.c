/* A library that looks like the core but lacks one entry point (ostreldesk_video_decoder_destroy):
 * the binding must refuse it as a whole. Built with OD_STUB_REQUIRED_ONLY it has every required
 * entry point and none of the optional ones: the binding must take it and do without them. */
#include "ostreldesk_core.h"

#include <stddef.h>

uint32_t ostreldesk_display_count(void) { return 1; }
int32_t ostreldesk_capture_rgba_display(uint32_t d, uint32_t w, _OstrelFrameNative *f) { return 3; }
int32_t ostreldesk_mouse_move_display(uint32_t d, uint16_t x, uint16_t y) { return 0; }
int32_t ostreldesk_mouse_click(uint8_t b) { return 0; }
int32_t ostreldesk_mouse_button(uint8_t b, uint8_t d) { return 0; }
int32_t ostreldesk_mouse_scroll(int16_t h, int16_t v) { return 0; }
int32_t ostreldesk_key_event(uint16_t k, uint8_t a) { return 0; }
int32_t ostreldesk_input_text(const char *t) { return 0; }
int32_t ostreldesk_minimize_app_window(void) { return 0; }
int32_t ostreldesk_restore_app_window(void) { return 0; }
int32_t ostreldesk_protect_secret(const uint8_t *d, int64_t n, _OstrelBytesNative *o) { return 3; }
int32_t ostreldesk_unprotect_secret(const uint8_t *d, int64_t n, _OstrelBytesNative *o) { return 3; }
int64_t ostreldesk_video_encoder_create(uint32_t w, uint32_t h, uint32_t f, uint32_t b) { return 0; }
int32_t ostreldesk_video_encoder_encode(int64_t h, const uint8_t *d, int64_t n, _OstrelBytesNative *o) { return 3; }
int32_t ostreldesk_video_encoder_request_keyframe(int64_t h) { return 3; }
void ostreldesk_video_encoder_destroy(int64_t h) {}
int64_t ostreldesk_video_decoder_create_with_header(const uint8_t *d, int64_t n, uint32_t w, uint32_t h, uint32_t f) { return 0; }
int32_t ostreldesk_video_decoder_decode(int64_t h, const uint8_t *d, int64_t n, _OstrelFrameNative *o) { return 3; }
void ostreldesk_frame_free(_OstrelFrameNative *f) {}
void ostreldesk_bytes_free(_OstrelBytesNative *b) {}
const char *ostreldesk_local_id(void) { return "123456789"; }
const char *ostreldesk_temporary_password(void) { return "ABCDEFGH"; }
const char *ostreldesk_core_version(void) { return "0.0.0"; }
uint16_t ostreldesk_protocol_version(void) { return 2; }

#ifdef OD_STUB_REQUIRED_ONLY
void ostreldesk_video_decoder_destroy(int64_t h) {}
#endif
