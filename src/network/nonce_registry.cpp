/*
 * Hands out nonces for sending and decides whether a received one is new. Frames go through a
 * short table of prefixes with their highest counter, backed by a Bloom memory of prefixes that
 * fell out of it; datagrams use a second Bloom memory of whole nonces. Both memories share the
 * salted hashing, which yields a first bit and a step for the probes. forKey lets callers with the
 * same key and owner work on the same registry, so what one has seen counts for the others.
 */
#include "network/nonce_registry.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <new>

namespace ostrel {

namespace {

constexpr std::uint64_t kGenerationBits = std::uint64_t(1) << NonceRegistry::kGenerationBitsLog2;
constexpr std::size_t kGenerationWords = std::size_t(kGenerationBits / 64);
constexpr std::size_t kKeptRegistries = 4;

std::uint64_t mix(std::uint64_t x) noexcept {
    // splitmix64's finaliser: every input bit reaches every output bit.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

struct RegistryEntry {
    AesKey key;
    NonceOwner owner;
    std::shared_ptr<NonceRegistry> registry;
};

} // namespace

// Moves the entry asked for to the front, so the back is the one to drop when a fifth key and
// owner pair arrives. A dropped registry lives on while a caller still holds it, but a later
// request for that pair gets a new, empty one.
std::shared_ptr<NonceRegistry> NonceRegistry::forKey(const AesKey &key, NonceOwner owner) {
    // Event thread only, like every user of a channel.
    static std::deque<RegistryEntry> entries; // most recently used first
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const RegistryEntry &entry) {
        return entry.owner == owner && entry.key == key;
    });
    std::shared_ptr<NonceRegistry> registry;
    if (found != entries.end()) {
        // Copied before the erase, which destroys the entry and invalidates the iterator.
        registry = found->registry;
        entries.erase(found);
    } else {
        registry = std::make_shared<NonceRegistry>();
    }
    entries.push_front(RegistryEntry{key, owner, registry});
    if (entries.size() > kKeptRegistries) entries.pop_back();
    return registry;
}

bool NonceSequence::next(std::span<unsigned char, kGcmNonceSize> out) noexcept {
    // The counter is wider than the 32 bits written, so after 4294967295 goes out it rests at
    // 4294967296 and each later call fails; a 32-bit member would wrap to 0 and repeat nonces.
    if (m_counter > std::numeric_limits<quint32>::max()) return false;
    qToBigEndian<quint64>(m_prefix, out.data());
    qToBigEndian<quint32>(quint32(m_counter), out.data() + kPrefixSize);
    ++m_counter;
    return true;
}

NonceRegistry::NonceRegistry() {
    // A per-registry salt keeps the bit positions unpredictable to anyone who picks nonces.
    std::array<unsigned char, 8> salt{};
    randomBytes(salt);
    std::memcpy(&m_salt, salt.data(), sizeof m_salt);
    m_sequences.reserve(kSequenceSlots);
}

NonceRegistry::~NonceRegistry() = default;

NonceRegistry::Hashes NonceRegistry::hashes(QByteArrayView key) const noexcept {
    std::array<unsigned char, 16> bytes{};
    // Shorter keys are padded with zeros and longer ones cut at 16 bytes. A 12-byte nonce puts 8
    // bytes in low and 4 in high; an 8-byte prefix leaves high at zero.
    std::memcpy(bytes.data(), key.data(), size_t(std::min<qsizetype>(key.size(), qsizetype(bytes.size()))));
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, bytes.data(), 8);
    std::memcpy(&high, bytes.data() + 8, 8);
    const std::uint64_t first = mix(low ^ m_salt);
    // The forced low bit makes the step odd, hence invertible modulo the power-of-two filter size,
    // so the 12 probes of one key land on 12 different bits.
    const std::uint64_t step = mix(high ^ first ^ (m_salt << 1)) | 1;
    return Hashes{first, step};
}

NonceRegistry::Hashes NonceRegistry::prefixHashes(std::uint64_t prefix) const noexcept {
    std::array<char, 8> bytes;
    qToBigEndian<quint64>(prefix, bytes.data());
    return hashes(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

bool NonceRegistry::test(const Generation &generation, Hashes h) noexcept {
    if (!generation.bits) return false;
    for (int i = 0; i < kProbes; ++i) {
        // The mask works as a modulo because the size is a power of two. Bit 130, for example, is
        // bit 2 of word 2. remember must compute positions exactly this way, or stored entries
        // would not be found.
        const std::uint64_t bit = (h.first + std::uint64_t(i) * h.step) & (kGenerationBits - 1);
        if (!(generation.bits[bit / 64] & (std::uint64_t(1) << (bit % 64)))) return false;
    }
    return true;
}

bool NonceRegistry::BloomMemory::contains(Hashes h) const noexcept {
    return std::any_of(generations.begin(), generations.end(),
                       [&](const Generation &generation) { return test(generation, h); });
}

void NonceRegistry::BloomMemory::remember(Hashes h) {
    Generation *generation = &generations[size_t(current)];
    if (generation->count >= kGenerationCapacity) {
        // The oldest generation makes room: its entries are forgotten.
        current = (current + 1) % kGenerations;
        generation = &generations[size_t(current)];
        generation->bits.reset();
        generation->count = 0;
    }
    if (!generation->bits) {
        // calloc hands out untouched zero pages: the filter costs memory only as bits are set.
        generation->bits.reset(static_cast<std::uint64_t *>(std::calloc(kGenerationWords, sizeof(std::uint64_t))));
        if (!generation->bits) throw std::bad_alloc();
    }
    for (int i = 0; i < kProbes; ++i) {
        const std::uint64_t bit = (h.first + std::uint64_t(i) * h.step) & (kGenerationBits - 1);
        generation->bits[bit / 64] |= std::uint64_t(1) << (bit % 64);
    }
    // Counts calls, not distinct entries, so remembering a nonce twice uses up capacity twice.
    ++generation->count;
    ++total;
}

bool NonceRegistry::contains(QByteArrayView nonce) const { return m_nonces.contains(hashes(nonce)); }

void NonceRegistry::remember(QByteArrayView nonce) { m_nonces.remember(hashes(nonce)); }

bool NonceRegistry::admit(QByteArrayView nonce) {
    const Hashes h = hashes(nonce);
    if (m_nonces.contains(h)) return false;
    m_nonces.remember(h);
    return true;
}

void NonceRegistry::insertSequence(Sequence sequence) {
    if (m_sequences.size() >= kSequenceSlots) {
        // Retired before it leaves the table, so a prefix is always known to one of the two; if
        // the filter cannot allocate, the exception leaves the table as it was.
        m_retired.remember(prefixHashes(m_sequences.back().prefix));
        m_sequences.pop_back();
    }
    m_sequences.insert(m_sequences.begin(), sequence);
}

NonceSequence NonceRegistry::startSequence() {
    std::uint64_t prefix = 0;
    bool known = true;
    while (known) {
        std::array<unsigned char, 8> bytes{};
        randomBytes(bytes);
        prefix = qFromBigEndian<quint64>(bytes.data());
        known = std::any_of(m_sequences.begin(), m_sequences.end(),
                            [&](const Sequence &sequence) { return sequence.prefix == prefix; }) ||
                m_retired.contains(prefixHashes(prefix));
    }
    // Entered before the first nonce is handed out, so no frame of ours can come back under an
    // unknown prefix. Once pushed out of the table, the prefix is still refused through the
    // retired filter.
    insertSequence(Sequence{prefix, kAllSeen});
    return NonceSequence(prefix);
}

bool NonceRegistry::admitFrame(QByteArrayView nonce) {
    if (nonce.size() != kGcmNonceSize) return false;
    const std::uint64_t prefix = qFromBigEndian<quint64>(nonce.data());
    const std::uint64_t counter = qFromBigEndian<quint32>(nonce.data() + NonceSequence::kPrefixSize);
    const auto found = std::find_if(m_sequences.begin(), m_sequences.end(),
                                    [&](const Sequence &sequence) { return sequence.prefix == prefix; });
    if (found != m_sequences.end()) {
        // With highest at 5, counters 5 and 3 are refused and 9 is accepted, after which 6 to 8
        // are refused as well: gaps are allowed, going back is not. A 32-bit counter never equals
        // kAllSeen.
        if (found->highest == kAllSeen || counter <= found->highest) return false;
        // Must precede the rotate, after which this iterator points at whichever entry moved into
        // the place.
        found->highest = counter;
        std::rotate(m_sequences.begin(), found, found + 1); // most recently used first
        return true;
    }
    // Checked only after the table misses. A false alarm here refuses a new prefix, whereas any
    // counter is accepted as the first of an unknown one.
    if (m_retired.contains(prefixHashes(prefix))) return false;
    insertSequence(Sequence{prefix, counter});
    return true;
}

} // namespace ostrel
