#pragma once
// The AES-GCM nonces one side of a session has received or sent under one key, remembered so
// that a frame replayed by a relay, or reflected back to its sender, is recognised and dropped.

#include "network/aes_gcm.h"

#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace ostrel {

// Which end of the session a registry belongs to. Both ends use the same key for every lane and
// direction, so each needs its own memory; in a test process both ends may live side by side.
enum class NonceOwner : quint8 { viewer, host, mediaViewer, mediaHost };

// A sender's nonces under one key: an 8-byte random prefix drawn once per sequence, then a
// 32-bit big-endian counter from 0. Unique as long as prefixes differ (64 random bits, checked
// against the registry when drawn) and the counter does not wrap (next() says when it would), and
// cheap: no call to the random source per frame. On the wire it is still 12 bytes that a peer
// treats as any other nonce. Lives with one channel; event thread only.
class NonceSequence {
public:
    static constexpr qsizetype kPrefixSize = 8;

    // Writes the next nonce; false (nothing written) once the counter is used up, and the owner
    // then starts a new sequence.
    bool next(std::span<unsigned char, kGcmNonceSize> out) noexcept;
    std::uint64_t prefix() const noexcept { return m_prefix; }

private:
    friend class NonceRegistry;
    explicit NonceSequence(std::uint64_t prefix) noexcept : m_prefix(prefix) {}
    std::uint64_t m_prefix;
    std::uint64_t m_counter = 0;
};

// Event thread only.
//
// Nonces are 12 bytes chosen by the sender, so a repeat under one key is a replay or a
// reflection, never chance. Two memories serve two kinds of sender:
//
// - Frames of the secure channel (startSequence, admitFrame): our senders number their nonces
//   (NonceSequence), and a lane is a TCP stream, so an honest lane's counters only grow. The
//   registry keeps, per prefix, the highest counter accepted, and refuses a frame whose counter
//   is not above it: a replay on the same lane, on another lane of the session or on a
//   reconnected lane. Prefixes this side sends under are kept with "everything seen", so a frame
//   reflected back to its sender is refused too. That costs one short table lookup per received
//   frame and nothing per sent one. The table holds kSequenceSlots prefixes, most recently used
//   first; a prefix pushed out is retired into a Bloom filter of prefixes, after which every
//   frame under it is refused. A peer that draws every nonce at random still works: each frame
//   is a new prefix that ends up retired, at about the cost of the filter per frame.
// - Datagrams (contains, remember, admit): exact nonces in Bloom filters, since datagrams may
//   come in any order.
//
// A Bloom memory is a generation of 2^26 bits (8 MiB, allocated lazily, untouched pages cost
// nothing) with 12 probes that takes 2^21 (about 2.1 million) entries; past that a new generation
// starts and at most three are kept, so a memory holds at most 24 MiB and recognises at least the
// last 2.1 million entries. A full generation gives a fresh entry a false alarm with a
// probability of about 5e-7, so a legitimate frame is very rarely dropped.
class NonceRegistry {
public:
    static constexpr int kGenerationBitsLog2 = 26;
    static constexpr int kProbes = 12;
    static constexpr std::uint64_t kGenerationCapacity = std::uint64_t(1) << 21;
    static constexpr int kGenerations = 3;
    static constexpr std::size_t kSequenceSlots = 64;

    // The registry of this process for one key and one owner, shared by every channel of it
    // (both lanes, and a reconnected lane of the same session). At most a few are kept; the
    // least recently asked for goes first.
    static std::shared_ptr<NonceRegistry> forKey(const AesKey &key, NonceOwner owner);

    NonceRegistry();
    ~NonceRegistry();
    NonceRegistry(const NonceRegistry &) = delete;
    NonceRegistry &operator=(const NonceRegistry &) = delete;

    // A new sequence for frames this side sends, under a prefix the registry has never seen;
    // frames that come back under it are refused by admitFrame.
    NonceSequence startSequence();
    // For a frame that authenticated: true when its nonce is new (and remembers it), false for a
    // replay or a reflection. Call it only after authentication, so garbage never fills memory.
    bool admitFrame(QByteArrayView nonce);

    // Datagram memory. True when `nonce` was remembered before (as received or as sent).
    bool contains(QByteArrayView nonce) const;
    // Remembers a nonce (one this side sent, or one it accepted).
    void remember(QByteArrayView nonce);
    // Checks and remembers in one step: true when the nonce is new. Call it only for a datagram
    // that authenticated.
    bool admit(QByteArrayView nonce);

    // Nonces remembered in the datagram memory.
    std::uint64_t remembered() const noexcept { return m_nonces.total; }
    // Prefixes pushed out of the sequence table into the retired filter.
    std::uint64_t retiredPrefixes() const noexcept { return m_retired.total; }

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
    // Generations of Bloom filters over 16-byte keys.
    struct BloomMemory {
        std::array<Generation, kGenerations> generations;
        int current = 0;
        std::uint64_t total = 0;
        bool contains(Hashes h) const noexcept;
        void remember(Hashes h);
    };
    struct Sequence {
        std::uint64_t prefix;
        std::uint64_t highest; // the highest counter accepted; kAllSeen for our own prefixes
    };
    static constexpr std::uint64_t kAllSeen = ~std::uint64_t(0);

    Hashes hashes(QByteArrayView key) const noexcept;
    Hashes prefixHashes(std::uint64_t prefix) const noexcept;
    static bool test(const Generation &generation, Hashes h) noexcept;
    // Places a prefix first in the table; the last one is retired when the table is full.
    void insertSequence(Sequence sequence);

    BloomMemory m_nonces;
    BloomMemory m_retired;
    std::vector<Sequence> m_sequences; // most recently used first
    std::uint64_t m_salt;
};

} // namespace ostrel
