#pragma once
// The remote devices whose sound this user muted: the session window's mute button is
// remembered per device, so the next session with that device starts muted.
//
// "sound.json" in the history's store folder: {"muted": ["123456789", …]}, newest last. Only
// device IDs are kept, and at most kMaximumDevices of them (the oldest go first).

#include <QString>

namespace ostrel {

// Stateless; each call reads (and setMuted writes) the file. Event thread.
class SoundPreferenceStore {
public:
    static constexpr int kMaximumDevices = 1000;

    // False for an unknown device, an ID that is not nine digits, and an unreadable file.
    static bool isMuted(const QString &id);
    static bool isMuted(const QString &id, const QString &directory);
    // True when the file now says so. Does nothing for an ID that is not nine digits.
    static bool setMuted(const QString &id, bool muted);
    static bool setMuted(const QString &id, bool muted, const QString &directory);

    static QString fileIn(const QString &directory);

    SoundPreferenceStore() = delete;
};

} // namespace ostrel
