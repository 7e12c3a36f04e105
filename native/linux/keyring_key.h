// The per-user protection key kept as one item of the desktop's keyring (the Secret Service on the
// session bus: GNOME Keyring, KWallet, KeePassXC). The keyring holds the key, so a copy of the
// store folder alone opens nothing.
#pragma once

#include <cstddef>

namespace ostrel::native {

constexpr std::size_t kProtectionKeyLength = 32;

enum class KeyringAnswer {
    noKeyring, // no session bus, or no Secret Service on it: the key file serves instead
    found,     // the key was read (or created)
    missing,   // the keyring answers but holds no key item (only when not asked to create one)
    refused,   // the keyring stayed locked (its user declined to unlock it) or failed otherwise
};

enum class KeyringUse {
    probe,        // only whether a keyring answers and holds the item: reads no secret, never asks
    read,         // the key of an existing item
    readOrCreate, // the same, creating the item with a fresh random key when there is none
};

// This user's key item. Reading may block while the keyring asks its user to unlock it. `key` is
// filled only with the answer `found` (and not for a probe). Any thread.
KeyringAnswer keyringProtectionKey(KeyringUse use, unsigned char (&key)[kProtectionKeyLength]);

} // namespace ostrel::native
