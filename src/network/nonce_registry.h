#pragma once
// The AES-GCM nonces one side of a session has received or sent under one key, remembered so
// that a frame replayed by a relay, or reflected back to its sender, is recognised and dropped.

#include "network/aes_gcm.h"

#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace ostrel {

// Which end of the session a registry belongs to. Both ends use the same key for every lane and
// direction, so each needs its own memory; in a test process both ends may live side by side.
enum class NonceOwner : quint8 { viewer, host, mediaViewer, mediaHost };

// Event thread only.
//
// Nonces are 12 random bytes chosen by the sender, so a repeat under one key is a replay or a
// reflection, never chance. Memory is bounded by Bloom filters rather than exact sets: a
// generation is a filter of 2^26 bits (8 MiB, allocated lazily) with 12 probes that takes
// 2^21 (about 2.1 million) nonces; past that a new generation starts and at most three are kept,
// so the registry holds at most 24 MiB and recognises at least the last 2.1 million nonces (at
// 60 video frames and their acknowledgements a second, more than four hours of relay traffic;
// input and control packets are far fewer). A full generation gives a fresh nonce a false alarm
// with a probability of about 5e-7, so a legitimate frame is very rarely dropped; older nonces
// beyond the three generations are forgotten.
class NonceRegistry {
public:
    static constexpr int kGenerationBitsLog2 = 26;
    static constexpr int kProbes = 12;
    static constexpr std::uint64_t kGenerationCapacity = std::uint64_t(1) << 21;
    static constexpr int kGenerations = 3;

    // The registry of this process for one key and one owner, shared by every channel of it
    // (both lanes, and a reconnected lane of the same session). At most a few are kept; the
    // least recently asked for goes first.
    static std::shared_ptr<NonceRegistry> forKey(const AesKey &key, NonceOwner owner);

    NonceRegistry();
    ~NonceRegistry();
    NonceRegistry(const NonceRegistry &) = delete;
    NonceRegistry &operator=(const NonceRegistry &) = delete;

    // True when `nonce` was remembered before (as received or as sent).
    bool contains(QByteArrayView nonce) const;
    // Remembers a nonce (one this side sent, or one it accepted).
    void remember(QByteArrayView nonce);
    // Checks and remembers in one step: true when the nonce is new. Call it only for a frame
    // that authenticated, so that garbage never fills the memory.
    bool admit(QByteArrayView nonce);

    std::uint64_t remembered() const noexcept { return m_total; }

private:
    struct FreeDeleter {
        void operator()(std::uint64_t *bits) const noexcept { std::free(bits); }
    };
    struct Generation {
        std::unique_ptr<std::uint64_t[], FreeDeleter> bits;
        std::uint64_t count = 0;
    };
    struct Hashes {
        std::uint64_t first;
        std::uint64_t step;
    };
    Hashes hashes(QByteArrayView nonce) const noexcept;
    static bool test(const Generation &generation, Hashes h) noexcept;

    std::array<Generation, kGenerations> m_generations;
    int m_current = 0;
    std::uint64_t m_total = 0;
    std::uint64_t m_salt;
};

} // namespace ostrel
