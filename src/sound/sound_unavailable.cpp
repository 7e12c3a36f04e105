// Windows, until its capture (WASAPI loopback) and output are written: no sound either way. The
// host then goes on silent and the viewer does not ask for sound, as on a desktop without a
// sound server.
#include "sound/sound_capture.h"
#include "sound/sound_playback.h"

#include "base/errors.h"

namespace ostrel {

std::unique_ptr<SoundCapture> createSoundCapture(SoundCapture::PacketHandler, const QString &) {
    throw OstrelError(QStringLiteral("no sound capture on this system yet"));
}

std::unique_ptr<SoundPlayback> createSoundPlayback(const QString &) {
    throw OstrelError(QStringLiteral("no sound output on this system yet"));
}

} // namespace ostrel
